// Exports the window list on the session bus while enabled (service.js).
'use strict';

const ExtensionUtils = imports.misc.extensionUtils;
const Me = ExtensionUtils.getCurrentExtension();
const {WindowService} = Me.imports.service;

class Extension {
    enable() {
        this._service = new WindowService(global.display, global.workspace_manager,
            Me.dir.get_child('allowed-executables'));
        this._service.start();
    }

    disable() {
        this._service.stop();
        this._service = null;
    }
}

function init() {
    return new Extension();
}
