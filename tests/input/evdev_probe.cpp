// fn-listen on the evdev tap over a folder of event streams given on the
// command line, for the tests and the latency benchmark: the machine's own
// /dev/input may hold no keyboard, and uinput may be missing.
#include <cstdio>

#include "helper/core/settings.h"
#include "helper/input/fn_listener.h"
#include "platform/keyboard_events/linux/evdev_events.h"

int main(int argc, char** argv) {
  vesko::initProcessSettings();
  if (argc != 2) {
    std::fputs("usage: evdev-probe <folder>\n", stderr);
    return 2;
  }
  auto* events = vesko::platform::createEvdevKeyboardEvents(argv[1]).release();
  vesko::runFnListenerOn(*events);
}
