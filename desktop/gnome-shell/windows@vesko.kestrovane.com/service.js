// The shell's windows and monitors on the session bus, answered only to
// callers whose executable is on the allow-list. Nothing is kept between
// calls: each answer is read from the shell when it is asked for.
//
// The shell's objects come in (display, workspaceManager), so that the same
// code runs against stand-ins outside the shell.
'use strict';

const {Gio, GLib} = imports.gi;

var BUS_NAME = 'com.kestrovane.vesko.Windows';
var OBJECT_PATH = '/com/kestrovane/vesko/Windows';
var INTERFACE = 'com.kestrovane.vesko.Windows';
var ACCESS_DENIED = 'org.freedesktop.DBus.Error.AccessDenied';

// windows: front to back. monitors: in the shell's order (a window's
// "monitor" is an index into it). See docs/platform-linux.md for the keys.
const INTERFACE_XML = `<node>
  <interface name="${INTERFACE}">
    <method name="GetWindows">
      <arg type="aa{sv}" name="windows" direction="out"/>
      <arg type="aa{sv}" name="monitors" direction="out"/>
    </method>
  </interface>
</node>`;

// Meta.WindowType by value.
const WINDOW_TYPES = ['normal', 'desktop', 'dock', 'dialog', 'modal-dialog', 'toolbar', 'menu',
    'utility', 'splashscreen', 'dropdown-menu', 'popup-menu', 'tooltip', 'notification', 'combo',
    'dnd', 'override-other'];
const CLIENT_TYPE_X11 = 1;  // Meta.WindowClientType.X11

// The absolute paths of the executables that may ask, one a line, from
// file; other lines (comments) are passed over. None when it is unreadable.
// Read for each call, so that an added path counts at once.
function readAllowList(file) {
    return new Promise(resolve => {
        file.load_contents_async(null, (f, result) => {
            try {
                const [, bytes] = f.load_contents_finish(result);
                resolve(new TextDecoder().decode(bytes).split('\n').map(l => l.trim())
                    .filter(l => l.startsWith('/')));
            } catch (e) {
                logError(e, 'vesko window list: no allow-list');
                resolve([]);
            }
        });
    });
}

function describeWindow(w, activeWorkspace) {
    const v = (type, value) => new GLib.Variant(type, value);
    const r = w.get_frame_rect();
    const entry = {
        id: v('t', w.get_id()),
        x: v('i', r.x), y: v('i', r.y), width: v('i', r.width), height: v('i', r.height),
        fullscreen: v('b', w.is_fullscreen()),
        minimized: v('b', Boolean(w.minimized)),
        hidden: v('b', w.is_hidden()),
        onActiveWorkspace: v('b', w.is_on_all_workspaces() ||
            (activeWorkspace !== null && w.located_on_workspace(activeWorkspace))),
        above: v('b', w.is_above()),
        type: v('s', WINDOW_TYPES[w.get_window_type()] || 'normal'),
        monitor: v('i', w.get_monitor()),
    };
    const pid = w.get_pid();
    if (pid > 0)
        entry.pid = v('i', pid);
    // An X client's window is described by its X id, in hex.
    if (w.get_client_type() === CLIENT_TYPE_X11) {
        const m = /^0x([0-9a-f]{1,8})\b/i.exec(w.get_description() || '');
        if (m)
            entry.xid = v('u', parseInt(m[1], 16));
    }
    const appId = w.get_gtk_application_id() || w.get_sandboxed_app_id();
    for (const [key, text] of [['appId', appId], ['wmClass', w.get_wm_class()],
        ['title', w.get_title()]]) {
        if (text)
            entry[key] = v('s', text);
    }
    return entry;
}

function describeMonitor(display, i) {
    const v = (type, value) => new GLib.Variant(type, value);
    const g = display.get_monitor_geometry(i);
    return {
        x: v('i', g.x), y: v('i', g.y), width: v('i', g.width), height: v('i', g.height),
        scale: v('d', display.get_monitor_scale(i)),
        primary: v('b', display.get_primary_monitor() === i),
    };
}

// The reply's value: windows front to back, then the monitors.
function snapshot(display, workspaceManager) {
    const active = workspaceManager ? workspaceManager.get_active_workspace() : null;
    const windows = display.sort_windows_by_stacking(display.list_all_windows()).reverse()
        .map(w => describeWindow(w, active));
    const monitors = [];
    for (let i = 0; i < display.get_n_monitors(); i++)
        monitors.push(describeMonitor(display, i));
    return new GLib.Variant('(aa{sv}aa{sv})', [windows, monitors]);
}

var WindowService = class {
    // allowList: the file of readAllowList.
    constructor(display, workspaceManager, allowList, connection = null) {
        this._display = display;
        this._workspaceManager = workspaceManager;
        this._allowList = allowList;
        this._connection = connection || Gio.DBus.session;
        this._exported = null;
        this._nameId = 0;
    }

    start() {
        this._exported = Gio.DBusExportedObject.wrapJSObject(INTERFACE_XML, this);
        this._exported.export(this._connection, OBJECT_PATH);
        this._nameId = Gio.bus_own_name_on_connection(this._connection, BUS_NAME,
            Gio.BusNameOwnerFlags.NONE, null, null);
    }

    stop() {
        if (this._nameId)
            Gio.bus_unown_name(this._nameId);
        this._nameId = 0;
        if (this._exported)
            this._exported.unexport();
        this._exported = null;
    }

    GetWindowsAsync(params, invocation) {
        this._callerAllowed(invocation.get_sender()).then(allowed => {
            if (!allowed) {
                invocation.return_dbus_error(ACCESS_DENIED,
                    'The window list is only for vesko-helper');
            } else if (!this._exported) {
                invocation.return_dbus_error('org.freedesktop.DBus.Error.UnknownObject',
                    'The window list has been withdrawn');
            } else {
                invocation.return_value(snapshot(this._display, this._workspaceManager));
            }
        }).catch(e => {
            logError(e, 'vesko window list');
            invocation.return_dbus_error('org.freedesktop.DBus.Error.Failed', String(e));
        });
    }

    // Whether the sender's process runs one of the allowed executables. The
    // bus daemon vouches for the pid (it took it from the socket).
    async _callerAllowed(sender) {
        const exe = await this._executableOf(sender);
        return exe !== null && (await readAllowList(this._allowList)).includes(exe);
    }

    _executableOf(sender) {
        return new Promise(resolve => {
            this._connection.call('org.freedesktop.DBus', '/org/freedesktop/DBus',
                'org.freedesktop.DBus', 'GetConnectionUnixProcessID',
                new GLib.Variant('(s)', [sender]), new GLib.VariantType('(u)'),
                Gio.DBusCallFlags.NONE, 1000, null, (c, result) => {
                    let exe = null;
                    try {
                        const [pid] = c.call_finish(result).deep_unpack();
                        exe = GLib.file_read_link(`/proc/${pid}/exe`);
                    } catch (e) {
                        // The caller has gone, or its process cannot be read.
                    }
                    resolve(exe);
                });
        });
    }
};
