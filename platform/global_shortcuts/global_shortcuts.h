// The desktop's global shortcuts: a shortcut that the user binds once through
// the desktop's own dialog, whose presses and releases reach this process
// whichever application has focus. Only the shortcut's own presses are seen:
// no other key, no modifier state.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/loop/loop.h"

namespace vesko::platform {

struct Shortcut {
  std::string id;
  std::string description;       // shown in the desktop's dialog
  std::string preferredTrigger;  // as the desktop's shortcut syntax writes it
};

struct ShortcutEvent {
  enum class Type {
    kActivated,    // the shortcut was pressed
    kDeactivated,  // and released
    kClosed,       // the session ended: closed by the desktop, or the desktop went away
  };
  Type type = Type::kActivated;
  std::string shortcutId;  // empty for kClosed
};

using ShortcutHandler = std::function<void(const ShortcutEvent&)>;

// A session with its shortcut bound. Destroying it closes the session; once
// the destructor has returned, its handler is not called again.
class ShortcutSession {
 public:
  virtual ~ShortcutSession() = default;
};

// Owned by the platform; lives until the process exits.
class GlobalShortcuts {
 public:
  virtual ~GlobalShortcuts() = default;

  // Main thread. Whether the desktop offers global shortcuts, asked within
  // deadline; never shows anything to the user.
  virtual bool available(Duration deadline) = 0;

  // Main thread; blocks until the shortcut is bound, refused, or deadline has
  // passed (the desktop may show its dialog first and sets no time limit of
  // its own). The session, or nullptr when the desktop offers no shortcuts,
  // refuses, leaves the shortcut unbound or does not answer in time; nothing
  // is left open then. handler runs on the main loop for each press and
  // release of the session's shortcuts, and once with kClosed when the
  // session ends other than by its destructor.
  virtual std::unique_ptr<ShortcutSession> bind(const Shortcut& shortcut,
                                                Duration deadline,
                                                ShortcutHandler handler) = 0;
};

GlobalShortcuts& globalShortcuts();

}  // namespace vesko::platform
