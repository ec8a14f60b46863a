// Keyboards from udev: input devices that udev classifies as keyboards (or,
// without a udev database, that have the letter keys), counted once per
// physical device. Built in means attached through the internal keyboard
// controller, a platform bus or the board's I2C or SPI; the vendor is the input device's own id.
// Changes come from the udev monitor, or from the kernel's uevents when no
// udev daemon runs.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>

#include "platform/keyboards/keyboards.h"
#include "platform/keyboards/linux/udev_api.h"
#include "platform/loop/loop.h"

namespace vesko::udev {

const Api* api() {
  static const Api* table = dynlib::load<Api>("libudev.so.1", [](dynlib::Library& lib, Api& a) {
    VESKO_UDEV_FUNCTIONS(VESKO_DYNLIB_RESOLVE)
  });
  return table;
}

}  // namespace vesko::udev

namespace vesko::platform {
namespace {

// Buses nobody plugs a keyboard into: the keyboard controller, the platform,
// and the board's I2C and SPI (where many laptops, Apple's among them, keep
// theirs).
constexpr int64_t kBusI8042 = 0x11;
constexpr int64_t kBusI2C = 0x18;
constexpr int64_t kBusHost = 0x19;
constexpr int64_t kBusSPI = 0x1C;

bool isInternalBus(int64_t bus) {
  return bus == kBusI8042 || bus == kBusI2C || bus == kBusHost || bus == kBusSPI;
}
constexpr unsigned kKeyFn = 464;

std::optional<int64_t> hexAttribute(const udev::Api& u, udev_device* d, const char* name) {
  const char* v = u.udev_device_get_sysattr_value(d, name);
  if (!v || !*v)
    return std::nullopt;
  char* end = nullptr;
  long long n = std::strtoll(v, &end, 16);
  while (end && (*end == '\n' || *end == ' '))
    ++end;
  if (end == v || (end && *end))
    return std::nullopt;
  return n;
}

// The kernel's key bitmap text: hexadecimal words, the highest first.
bool hasLetterKeys(const char* bitmap) {
  if (!bitmap)
    return false;
  std::istringstream in(bitmap);
  std::vector<unsigned long long> words;
  std::string w;
  while (in >> w)
    words.push_back(std::strtoull(w.c_str(), nullptr, 16));
  if (words.empty())
    return false;
  auto bit = [&](unsigned n) {
    size_t i = n / 64;
    return i < words.size() && ((words[words.size() - 1 - i] >> (n % 64)) & 1ULL);
  };
  return (words.back() & 0xFFFFFFFEULL) == 0xFFFFFFFEULL || bit(kKeyFn);
}

bool isKeyboard(const udev::Api& u, udev_device* d) {
  if (u.udev_device_get_property_value(d, "ID_INPUT")) {
    const char* k = u.udev_device_get_property_value(d, "ID_INPUT_KEYBOARD");
    return k && std::strcmp(k, "1") == 0;
  }
  return hasLetterKeys(u.udev_device_get_sysattr_value(d, "capabilities/key"));
}

// One physical device may carry several input devices (a keyboard's media
// keys, a receiver's interfaces); they share the USB device, or the parent
// of their HID device (a Bluetooth connection, an I2C device).
std::string physicalKey(const udev::Api& u, udev_device* d) {
  if (auto* usb = u.udev_device_get_parent_with_subsystem_devtype(d, "usb", "usb_device"))
    return u.udev_device_get_syspath(usb);
  if (auto* hid = u.udev_device_get_parent_with_subsystem_devtype(d, "hid", nullptr)) {
    auto* above = u.udev_device_get_parent(hid);
    return u.udev_device_get_syspath(above ? above : hid);
  }
  if (auto* parent = u.udev_device_get_parent(d))
    return u.udev_device_get_syspath(parent);
  return u.udev_device_get_syspath(d);
}

class UdevKeyboards final : public Keyboards {
 public:
  bool open(std::function<void()> changed) override {
    u_ = udev::api();
    if (!u_)
      return false;
    udev_ = u_->udev_new();
    if (!udev_)
      return false;
    // Without a udev daemon nothing reaches udev's own multicast group.
    const char* source = ::access("/run/udev/control", F_OK) == 0 ? "udev" : "kernel";
    monitor_ = u_->udev_monitor_new_from_netlink(udev_, source);
    if (monitor_ &&
        (u_->udev_monitor_filter_add_match_subsystem_devtype(monitor_, "input", nullptr) < 0 ||
         u_->udev_monitor_enable_receiving(monitor_) < 0)) {
      u_->udev_monitor_unref(monitor_);
      monitor_ = nullptr;
    }
    if (monitor_) {
      changed_ = std::move(changed);
      mainLoop().watchFd(u_->udev_monitor_get_fd(monitor_), [this] { drain(); });
    }
    return true;
  }

  std::vector<KeyboardDevice> devices() override {
    std::map<std::string, KeyboardDevice> byDevice;
    udev_enumerate* e = u_->udev_enumerate_new(udev_);
    if (!e)
      return {};
    (void)u_->udev_enumerate_add_match_subsystem(e, "input");
    (void)u_->udev_enumerate_scan_devices(e);
    for (auto* it = u_->udev_enumerate_get_list_entry(e); it;
         it = u_->udev_list_entry_get_next(it)) {
      udev_device* d = u_->udev_device_new_from_syspath(udev_, u_->udev_list_entry_get_name(it));
      if (!d)
        continue;
      const char* name = u_->udev_device_get_sysname(d);
      if (name && std::strncmp(name, "input", 5) == 0 && isKeyboard(*u_, d)) {
        auto bus = hexAttribute(*u_, d, "id/bustype");
        bool builtIn = bus && isInternalBus(*bus);
        auto vendor = hexAttribute(*u_, d, "id/vendor");
        auto [entry, fresh] = byDevice.try_emplace(physicalKey(*u_, d));
        KeyboardDevice& k = entry->second;
        if (fresh || builtIn)
          k.builtIn = builtIn ? 1 : 0;
        if (vendor && *vendor > 0 && !(k.vendorID && *k.vendorID > 0))
          k.vendorID = vendor;
      }
      u_->udev_device_unref(d);
    }
    u_->udev_enumerate_unref(e);
    std::vector<KeyboardDevice> out;
    for (auto& [key, k] : byDevice)
      out.push_back(k);
    return out;
  }

 private:
  void drain() {
    // At most a batch per wake-up: a storm of uevents must not keep the
    // watcher from counting.
    bool any = false;
    for (int i = 0; i < 256; ++i) {
      udev_device* d = u_->udev_monitor_receive_device(monitor_);
      if (!d)
        break;
      u_->udev_device_unref(d);
      any = true;
    }
    if (any && changed_)
      changed_();
  }

  const udev::Api* u_ = nullptr;
  ::udev* udev_ = nullptr;
  udev_monitor* monitor_ = nullptr;
  std::function<void()> changed_;
};

}  // namespace

Keyboards& keyboards() {
  static auto* k = new UdevKeyboards();
  return *k;
}

}  // namespace vesko::platform
