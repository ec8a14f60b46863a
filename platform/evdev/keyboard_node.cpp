#include "platform/evdev/keyboard_node.h"

#include <sys/ioctl.h>

#include <cerrno>

namespace vesko::evdev {
namespace {

bool testBit(const unsigned char* bits, unsigned n) {
  return (bits[n / 8] >> (n % 8)) & 1U;
}

}  // namespace

KeyboardKind keyboardKind(const KeyBits keys) {
  if (testBit(keys, KEY_FN))
    return KeyboardKind::kFnKeyboard;
  bool letters = true;
  for (unsigned code = KEY_ESC; code <= KEY_S; ++code)
    letters = letters && testBit(keys, code);
  return letters ? KeyboardKind::kKeyboard : KeyboardKind::kNone;
}

KeyboardKind keyboardKindOfNode(int fd) {
  // The sizes every evdev client asks with (a whole number of longs for the
  // event types): recorded devices answer only those.
  unsigned char ev[sizeof(unsigned long)] = {};
  if (::ioctl(fd, EVIOCGBIT(0, sizeof ev), ev) < 0)
    return errno == ENOTTY || errno == EINVAL ? KeyboardKind::kFnKeyboard : KeyboardKind::kNone;
  if (!testBit(ev, EV_KEY))
    return KeyboardKind::kNone;
  KeyBits keys = {};
  if (::ioctl(fd, EVIOCGBIT(EV_KEY, sizeof keys), keys) < 0)
    return KeyboardKind::kNone;
  return keyboardKind(keys);
}

}  // namespace vesko::evdev
