// The window list on the session bus while enabled (service.js), for GNOME
// Shell 43 and 44, whose extensions are scripts; shell-45/ has the module
// form of later shells.
'use strict';

const ExtensionUtils = imports.misc.extensionUtils;
const Me = ExtensionUtils.getCurrentExtension();

class Extension {
    enable() {
        // The service is a module, loaded once and kept by the shell.
        const run = this._run = {service: null};
        import(Me.dir.get_child('service.js').get_uri()).then(({WindowService}) => {
            if (this._run !== run)
                return;  // disabled meanwhile
            run.service = new WindowService(global.display, global.workspace_manager,
                Me.dir.get_child('allowed-executables'));
            run.service.start();
        }).catch(e => logError(e, 'vesko window list'));
    }

    disable() {
        this._run?.service?.stop();
        this._run = null;
    }
}

function init() {
    return new Extension();
}
