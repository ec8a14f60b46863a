// Where the buses are, as every D-Bus client finds them, except that nothing
// here ever starts a bus: X11 autolaunch (dbus-launch) would leave a daemon
// running on the user's desktop. Pure functions of what they are given.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace vesko::dbus {

// The session bus: envAddress (DBUS_SESSION_BUS_ADDRESS) when it is set and
// not empty, else "unix:path=<runtimeDir>/bus" when isSocket says that path
// is a socket (XDG_RUNTIME_DIR's bus), else "" (no session bus). Either
// value passes through withoutAutolaunch.
std::string sessionAddress(const char* envAddress,
                           const char* runtimeDir,
                           const std::function<bool(const std::string&)>& isSocket);

// The system bus: envAddress (DBUS_SYSTEM_BUS_ADDRESS) when set and not
// empty, else the standard socket; through withoutAutolaunch.
std::string systemAddress(const char* envAddress);

// The address with every "autolaunch:" entry of its ';'-separated list left
// out; "" when nothing else is left.
std::string withoutAutolaunch(std::string_view address);

// A value escaped for a D-Bus address ("/run/user/1000/bus" is unchanged,
// a space becomes "%20").
std::string escapeAddressValue(std::string_view value);

// The addresses of this process's environment, with the socket test of the
// file system. Any thread.
std::string sessionAddressFromEnvironment();
std::string systemAddressFromEnvironment();

}  // namespace vesko::dbus
