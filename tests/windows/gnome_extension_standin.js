// Runs the GNOME Shell extension's module form (shell-45/extension.js with
// service.js) outside the shell, with stand-ins for the shell's display and
// windows, on the session bus of the environment. Run as
//   gjs -m gnome_extension_standin.js <extension folder>
// where the folder holds a copy of the extension whose import of the shell's
// Extension class names ./shell-extension.js (this script writes that one).
// Prints "ready" once enabled; on standard input "disable" disables it
// ("disabled"), and end of input ends it.
import Gio from 'gi://Gio';
import GLib from 'gi://GLib';

const [folder] = ARGV;
const dir = Gio.File.new_for_path(folder);
dir.get_child('shell-extension.js').replace_contents(new TextEncoder().encode(
    'export class Extension { constructor(metadata) { this.dir = metadata.dir; } }\n'),
null, false, Gio.FileCreateFlags.NONE, null);

function window(props) {
    const w = Object.assign({
        id: 1, rect: {x: 0, y: 0, width: 100, height: 100}, type: 0, client: 0, pid: 0,
        description: 'W1', appId: null, wmClass: null, title: null, minimized: false,
        hidden: false, workspace: 0, fullscreen: false,
    }, props);
    return {
        get_id: () => w.id, get_frame_rect: () => w.rect, is_fullscreen: () => w.fullscreen,
        minimized: w.minimized, is_hidden: () => w.hidden,
        is_on_all_workspaces: () => w.workspace === -1,
        // As the shell's: a window on every workspace is on each.
        located_on_workspace: ws => w.workspace === -1 || ws.index === w.workspace,
        is_above: () => false,
        get_window_type: () => w.type, get_monitor: () => 0, get_pid: () => w.pid,
        get_client_type: () => w.client, get_description: () => w.description,
        get_gtk_application_id: () => w.appId, get_sandboxed_app_id: () => null,
        get_wm_class: () => {
            if (w.wmClass === undefined)
                throw new Error('no WM class');
            return w.wmClass;
        },
        get_title: () => {
            if (w.title === undefined)
                throw new Error('no title');
            return w.title;
        },
    };
}

// Bottom to top, as the shell sorts them.
const stack = [
    window({id: 10, pid: 42, appId: 'org.example.Back', workspace: 1}),
    window({id: 11, client: 1, description: '0x400003 (fixture)', pid: 43, wmClass: 'Fixture'}),
    window({id: 12, type: 2, pid: 0, title: 'Panel', wmClass: undefined, workspace: -1}),
    window({id: 13, pid: 44, fullscreen: true, title: 'Film', rect: {x: 0, y: 0, width: 1280,
        height: 720}}),
];
globalThis.global = {
    display: {
        list_all_windows: () => [stack[2], stack[0], stack[3], stack[1]],
        sort_windows_by_stacking: list => stack.filter(w => list.includes(w)),
        get_n_monitors: () => 2,
        get_monitor_geometry: i => [{x: 0, y: 0, width: 1280, height: 720},
            {x: 1280, y: 0, width: 800, height: 600}][i],
        get_monitor_scale: i => i + 1,
        get_primary_monitor: () => 0,
    },
    workspace_manager: {get_active_workspace: () => ({index: 0})},
};

// The loop runs in the module's body, not after an await: promise jobs (the
// service's check of each caller) do not run while a job does.
const loop = new GLib.MainLoop(null, false);
let extension = null;
import(dir.get_child('extension.js').get_uri()).then(({default: WindowListExtension}) => {
    extension = new WindowListExtension({dir});
    extension.enable();
    print('ready');
    next();
}).catch(e => {
    logError(e);
    loop.quit();
});

const input = new Gio.DataInputStream({base_stream: new Gio.UnixInputStream({fd: 0})});
function next() {
    input.read_line_async(GLib.PRIORITY_DEFAULT, null, (stream, result) => {
        const [line] = stream.read_line_finish_utf8(result);
        if (line === null) {
            loop.quit();
            return;
        }
        if (line === 'disable') {
            extension.disable();
            print('disabled');
        }
        next();
    });
}
loop.run();
