// What counts as a keyboard among the evdev event nodes: one rule for the Fn
// tap that reads keyboards and for the input-monitoring check that asks
// whether the tap would find one.
#pragma once

#include <linux/input.h>

namespace vesko::evdev {

// The EV_KEY capability bits of a node, as EVIOCGBIT(EV_KEY) fills them.
using KeyBits = unsigned char[KEY_CNT / 8];

// kKeyboard: the first row of letter keys (ESC through S), as udev's
// input_id decides. kFnKeyboard: any node that reports the Fn key, a
// laptop's Fn on an input device of its own included; the tap needs one.
enum class KeyboardKind { kNone, kKeyboard, kFnKeyboard };

KeyboardKind keyboardKind(const KeyBits keys);

// The rule on an open node. A stream that answers no ioctl (a test FIFO) is
// taken for a keyboard with the Fn key.
KeyboardKind keyboardKindOfNode(int fd);

}  // namespace vesko::evdev
