/*
 * Builds D-Bus address strings from environment values, with "" meaning no bus. The two
 * FromEnvironment functions only read variables and supply the socket test; the choice is made by
 * functions that take all their input as arguments. An address from the environment is filtered
 * but not escaped, as it is in address syntax already, while a path put together here is escaped.
 */
#include "platform/dbus/address.h"

#include <sys/stat.h>

#include <cstdlib>

namespace vesko::dbus {

std::string withoutAutolaunch(std::string_view address) {
  std::string out;
  while (!address.empty()) {
    size_t end = address.find(';');
    // For the last entry end is npos and substr takes the rest. "autolaunch:;unix:path=/a" gives
    // "unix:path=/a".
    std::string_view entry = address.substr(0, end);
    // Transports are case-sensitive: "autolaunch:" is the only spelling.
    if (!entry.empty() && entry.substr(0, 11) != "autolaunch:") {
      if (!out.empty())
        out += ';';
      out += entry;
    }
    if (end == std::string_view::npos)
      break;
    address.remove_prefix(end + 1);
  }
  return out;
}

std::string escapeAddressValue(std::string_view value) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : value) {
    bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                 c == '-' || c == '_' || c == '/' || c == '.' || c == '\\' || c == '*';
    if (plain) {
      out += char(c);
    } else {
      // Works byte by byte: "é" in UTF-8 becomes "%c3%a9".
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string sessionAddress(const char* envAddress,
                           const char* runtimeDir,
                           const std::function<bool(const std::string&)>& isSocket) {
  // A set variable is final: if it holds only autolaunch entries the result is "", without a look
  // at runtimeDir.
  if (envAddress && *envAddress)
    return withoutAutolaunch(envAddress);
  if (runtimeDir && *runtimeDir) {
    std::string path = std::string(runtimeDir) + "/bus";
    if (isSocket(path))
      return "unix:path=" + escapeAddressValue(path);
  }
  return "";
}

std::string systemAddress(const char* envAddress) {
  if (envAddress && *envAddress)
    return withoutAutolaunch(envAddress);
  return "unix:path=/run/dbus/system_bus_socket";
}

std::string sessionAddressFromEnvironment() {
  return sessionAddress(std::getenv("DBUS_SESSION_BUS_ADDRESS"), std::getenv("XDG_RUNTIME_DIR"),
                        [](const std::string& path) {
                          struct stat st;
                          return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
                        });
}

std::string systemAddressFromEnvironment() {
  return systemAddress(std::getenv("DBUS_SYSTEM_BUS_ADDRESS"));
}

}  // namespace vesko::dbus
