// The shell's windows and monitors on the session bus, answered only to
// callers whose executable is on the allow-list. Each answer is read from the
// shell when it is asked for; only what a window never changes (its id, X id
// and pid) is kept between calls, as each read of it costs the shell a call
// into the compositor, a few hundred of them a list.
//
// The shell's objects come in (display, workspaceManager), so that the same
// code runs against stand-ins outside the shell. An ES module, which every
// shell from 43 on loads: 45 and later import it, 43 and 44 through import().
import Gio from 'gi://Gio';
import GLib from 'gi://GLib';

const BUS_NAME = 'com.kestrovane.vesko.Windows';
const OBJECT_PATH = '/com/kestrovane/vesko/Windows';
const INTERFACE = 'com.kestrovane.vesko.Windows';
const ACCESS_DENIED = 'org.freedesktop.DBus.Error.AccessDenied';

// One JSON text: {"windows": [...], "monitors": [...]}, the windows front to
// back, the monitors in the shell's order (a window's "monitor" is an index
// into them); docs/platform-linux.md lists the keys. JSON rather than a
// GVariant of dictionaries: GJS packs 200 windows' dictionaries in 40 ms,
// JSON.stringify writes them in a fraction of a millisecond.
// GetWindowsNumbered describes only the windows with these numbers, as the
// helper numbers them: an X client's window by its X id, any other by
// 0x80000000 and the low 31 bits of its id. GetWindowsCompact describes every
// window with only what decides the helper's answers: no monitor, a false
// flag or a "normal" type left out, and what an earlier key decides already
// neither asked nor given (below).
const INTERFACE_XML = `<node>
  <interface name="${INTERFACE}">
    <method name="GetWindows">
      <arg type="s" name="snapshot" direction="out"/>
    </method>
    <method name="GetWindowsCompact">
      <arg type="s" name="snapshot" direction="out"/>
    </method>
    <method name="GetWindowsNumbered">
      <arg type="au" name="numbers" direction="in"/>
      <arg type="s" name="snapshot" direction="out"/>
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
// Read for each call, so that an added path counts at once; a few bytes of
// local file, read at once rather than through a thread and back.
function readAllowList(file) {
    try {
        const [, bytes] = file.load_contents(null);
        return new TextDecoder().decode(bytes).split('\n').map(l => l.trim())
            .filter(l => l.startsWith('/'));
    } catch (e) {
        logError(e, 'vesko window list: no allow-list');
        return [];
    }
}

const WAYLAND_TAG = 0x80000000;

// An X client's window's X id, from its description ("0x400003 (title)");
// null for any other window.
function xidOf(w) {
    if (w.get_client_type() !== CLIENT_TYPE_X11)
        return null;
    const m = /^0x([0-9a-f]{1,8})\b/i.exec(w.get_description() || '');
    return m ? parseInt(m[1], 16) : null;
}

// The helper's number of a window with this id and X id.
function numberOf(id, xid) {
    return xid !== null ? xid : (WAYLAND_TAG | (id & 0x7FFFFFFF)) >>> 0;
}

// A window's id, X id and number, read once for its life: none of them
// changes.
const fixedFacts = new WeakMap();
function factsOf(w) {
    let f = fixedFacts.get(w);
    if (!f) {
        const id = w.get_id(), xid = xidOf(w);
        f = {id, xid, number: numberOf(id, xid), pid: 0};
        fixedFacts.set(w, f);
    }
    return f;
}

// Its pid, which the shell keeps once it knows it; one it does not know yet
// is asked again.
function pidOf(w) {
    const f = factsOf(w);
    if (!(f.pid > 0))
        f.pid = w.get_pid();
    return f.pid;
}

// Whether it shows on the active workspace (null for none): the shell's
// test of that counts a window on every workspace in.
function onActiveWorkspace(w, activeWorkspace) {
    return activeWorkspace !== null ? w.located_on_workspace(activeWorkspace)
        : w.is_on_all_workspaces();
}

function describeWindow(w, activeWorkspace) {
    const {id, xid} = factsOf(w);
    const pid = pidOf(w);
    const r = w.get_frame_rect();
    const entry = {
        id,
        x: r.x, y: r.y, width: r.width, height: r.height,
        fullscreen: w.is_fullscreen(),
        minimized: Boolean(w.minimized),
        hidden: w.is_hidden(),
        onActiveWorkspace: onActiveWorkspace(w, activeWorkspace),
        above: w.is_above(),
        type: WINDOW_TYPES[w.get_window_type()] || 'normal',
        monitor: w.get_monitor(),
    };
    if (pid > 0)
        entry.pid = pid;
    if (xid !== null)
        entry.xid = xid;
    const appId = textOf(w, 'get_gtk_application_id') || textOf(w, 'get_sandboxed_app_id');
    if (appId)
        entry.appId = appId;
    const wmClass = textOf(w, 'get_wm_class');
    if (wmClass)
        entry.wmClass = wmClass;
    return entry;
}

// The types whose windows "above" lifts: the helper places the others by
// their type alone, and a fullscreen window by that.
const ABOVE_LIFTS = new Set(['normal', 'dialog', 'modal-dialog', 'splashscreen']);

// describeWindow's entry as the helper reads it, with a call into the
// compositor only for what is still open: a minimized window is off screen
// whatever else holds, an application id makes the WM class unused.
function describeCompact(w, activeWorkspace) {
    const {id, xid} = factsOf(w);
    const pid = pidOf(w);
    const r = w.get_frame_rect();
    const entry = {id, x: r.x, y: r.y, width: r.width, height: r.height};
    if (pid > 0)
        entry.pid = pid;
    if (xid !== null)
        entry.xid = xid;
    if (w.minimized)
        entry.minimized = true;
    else if (w.is_hidden())
        entry.hidden = true;
    else if (onActiveWorkspace(w, activeWorkspace))
        entry.onActiveWorkspace = true;
    const fullscreen = w.is_fullscreen();
    if (fullscreen)
        entry.fullscreen = true;
    const type = WINDOW_TYPES[w.get_window_type()] || 'normal';
    if (type !== 'normal')
        entry.type = type;
    if (!fullscreen && ABOVE_LIFTS.has(type) && w.is_above())
        entry.above = true;
    const appId = textOf(w, 'get_gtk_application_id') || textOf(w, 'get_sandboxed_app_id');
    if (appId) {
        entry.appId = appId;
    } else {
        const wmClass = textOf(w, 'get_wm_class');
        if (wmClass)
            entry.wmClass = wmClass;
    }
    return entry;
}

// A client's text that cannot be read costs that text, not the list.
function textOf(w, getter) {
    try {
        return w[getter]() || '';
    } catch (e) {
        return '';
    }
}

function describeMonitor(display, i) {
    const g = display.get_monitor_geometry(i);
    return {
        x: g.x, y: g.y, width: g.width, height: g.height,
        scale: display.get_monitor_scale(i),
        primary: display.get_primary_monitor() === i,
    };
}

// The reply's text: every window, or those whose number is in numbers (a
// Set). Two windows of one number are renumbered by the helper, which must
// then see them all: a list with such a pair is given whole. compact: each
// window as describeCompact gives it.
function snapshot(display, workspaceManager, numbers = null, compact = false) {
    const active = workspaceManager ? workspaceManager.get_active_workspace() : null;
    const frontToBack = list => display.sort_windows_by_stacking(list).reverse();
    let windows;
    if (numbers) {
        // Only the windows asked for are put in order: a tenth of the time.
        const all = display.list_all_windows();
        const numbered = all.map(w => factsOf(w).number);
        const asked = new Set(numbered).size === numbered.length
            ? all.filter((w, i) => numbers.has(numbered[i])) : all;
        windows = frontToBack(asked).map(w => describeWindow(w, active));
    } else {
        const describe = compact ? describeCompact : describeWindow;
        windows = frontToBack(display.list_all_windows()).map(w => describe(w, active));
    }
    const monitors = [];
    for (let i = 0; i < display.get_n_monitors(); i++)
        monitors.push(describeMonitor(display, i));
    return JSON.stringify({windows, monitors});
}

export class WindowService {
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
        this._answer(invocation, null);
    }

    GetWindowsNumberedAsync([numbers], invocation) {
        this._answer(invocation, new Set(numbers));
    }

    GetWindowsCompactAsync(params, invocation) {
        this._answer(invocation, null, true);
    }

    // The snapshot is taken while the bus is asked who the caller is, and
    // sent only if it may have it.
    _answer(invocation, numbers, compact = false) {
        const allowed = this._callerAllowed(invocation.get_sender());
        let text = null, failure = null;
        try {
            text = snapshot(this._display, this._workspaceManager, numbers, compact);
        } catch (e) {
            failure = e;
        }
        allowed.then(ok => {
            if (!ok) {
                invocation.return_dbus_error(ACCESS_DENIED,
                    'The window list is only for vesko-helper');
            } else if (!this._exported) {
                invocation.return_dbus_error('org.freedesktop.DBus.Error.UnknownObject',
                    'The window list has been withdrawn');
            } else if (failure) {
                throw failure;
            } else {
                invocation.return_value(new GLib.Variant('(s)', [text]));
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
        return exe !== null && readAllowList(this._allowList).includes(exe);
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
}
