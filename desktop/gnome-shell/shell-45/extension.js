// The window list on the session bus while enabled (service.js), for GNOME
// Shell 45 and later, whose extensions are modules. Installed in place of
// the script of 43 and 44 (packaging/CMakeLists.txt, VESKO_GNOME_SHELL_45).
import {Extension} from 'resource:///org/gnome/shell/extensions/extension.js';

import {WindowService} from './service.js';

export default class WindowListExtension extends Extension {
    enable() {
        this._service = new WindowService(global.display, global.workspace_manager,
            this.dir.get_child('allowed-executables'));
        this._service.start();
    }

    disable() {
        this._service.stop();
        this._service = null;
    }
}
