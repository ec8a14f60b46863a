// Play/pause over D-Bus to the current media player (MPRIS): the one playing,
// else the most recently active one. GIO is opened on first use and runs
// synchronously on a private main context; every call has a timeout, so a
// player that never answers delays the key by at most one of them.
#include <gio/gio.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/common/dynlib.h"
#include "platform/media_key/media_key.h"

// clang-format off
#define VESKO_GIO_FUNCTIONS(X)                 \
  X(g_dbus_address_get_for_bus_sync)           \
  X(g_dbus_connection_new_for_address_sync)    \
  X(g_dbus_connection_call_sync)               \
  X(g_dbus_connection_call)                    \
  X(g_dbus_connection_call_finish)             \
  X(g_dbus_connection_send_message)            \
  X(g_dbus_connection_flush_sync)              \
  X(g_dbus_connection_close_sync)              \
  X(g_dbus_message_new_method_call)            \
  X(g_dbus_message_set_flags)                  \
  X(g_object_unref)                            \
  X(g_variant_new)                             \
  X(g_variant_unref)                           \
  X(g_variant_is_of_type)                      \
  X(g_variant_get_child_value)                 \
  X(g_variant_get_strv)                        \
  X(g_variant_get_variant)                     \
  X(g_variant_get_string)                      \
  X(g_error_free)                              \
  X(g_free)                                    \
  X(g_main_context_new)                        \
  X(g_main_context_unref)                      \
  X(g_main_context_push_thread_default)        \
  X(g_main_context_pop_thread_default)         \
  X(g_main_context_iteration)
// clang-format on

namespace vesko::platform {
namespace {

struct GioApi {
  VESKO_GIO_FUNCTIONS(VESKO_DYNLIB_MEMBER)
};

const GioApi* gio() {
  // dlsym on libgio's handle also finds GLib's and GObject's functions,
  // which it depends on.
  static const GioApi* api = dynlib::load<GioApi>(
      "libgio-2.0.so.0",
      [](dynlib::Library& lib, GioApi& a) { VESKO_GIO_FUNCTIONS(VESKO_DYNLIB_RESOLVE) });
  return api;
}

constexpr int kBusTimeoutMs = 1000;
constexpr int kPlayerTimeoutMs = 500;
constexpr const char* kPlayerPrefix = "org.mpris.MediaPlayer2.";
constexpr const char* kObjectPath = "/org/mpris/MediaPlayer2";
constexpr const char* kPlayerInterface = "org.mpris.MediaPlayer2.Player";

const GVariantType* type(const char* s) {
  return reinterpret_cast<const GVariantType*>(s);
}

struct Player {
  std::string name;
  std::string status;        // empty until (unless) the player answers
  uint64_t ownerSerial = 0;  // the owner's connection number: higher is newer
  const GioApi* api = nullptr;
  int* pending = nullptr;
};

int rank(const std::string& status) {
  if (status == "Playing")
    return 0;
  if (status == "Paused")
    return 1;
  if (!status.empty())
    return 2;
  return 3;  // did not answer in time
}

// ":1.42" -> 1 << 32 | 42.
uint64_t uniqueNameSerial(const char* unique) {
  if (!unique || unique[0] != ':')
    return 0;
  char* end = nullptr;
  uint64_t major = std::strtoull(unique + 1, &end, 10);
  uint64_t minor = (end && *end == '.') ? std::strtoull(end + 1, nullptr, 10) : 0;
  return (major << 32) | (minor & 0xFFFFFFFFULL);
}

void onStatus(GObject* source, GAsyncResult* result, gpointer data) {
  auto* p = static_cast<Player*>(data);
  const GioApi& g = *p->api;
  GVariant* reply =
      g.g_dbus_connection_call_finish(reinterpret_cast<GDBusConnection*>(source), result, nullptr);
  if (reply && g.g_variant_is_of_type(reply, type("(v)"))) {
    GVariant* boxed = g.g_variant_get_child_value(reply, 0);
    GVariant* value = g.g_variant_get_variant(boxed);
    if (g.g_variant_is_of_type(value, type("s")))
      p->status = g.g_variant_get_string(value, nullptr);
    g.g_variant_unref(value);
    g.g_variant_unref(boxed);
  }
  if (reply)
    g.g_variant_unref(reply);
  --*p->pending;
}

void onOwner(GObject* source, GAsyncResult* result, gpointer data) {
  auto* p = static_cast<Player*>(data);
  const GioApi& g = *p->api;
  GVariant* reply =
      g.g_dbus_connection_call_finish(reinterpret_cast<GDBusConnection*>(source), result, nullptr);
  if (reply && g.g_variant_is_of_type(reply, type("(s)"))) {
    GVariant* s = g.g_variant_get_child_value(reply, 0);
    p->ownerSerial = uniqueNameSerial(g.g_variant_get_string(s, nullptr));
    g.g_variant_unref(s);
  }
  if (reply)
    g.g_variant_unref(reply);
  --*p->pending;
}

std::vector<std::string> playerNames(const GioApi& g, GDBusConnection* bus) {
  std::vector<std::string> names;
  GVariant* reply = g.g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
      nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, nullptr);
  if (!reply)
    return names;
  if (g.g_variant_is_of_type(reply, type("(as)"))) {
    GVariant* list = g.g_variant_get_child_value(reply, 0);
    gsize n = 0;
    const gchar** strv = g.g_variant_get_strv(list, &n);
    for (gsize i = 0; i < n; ++i)
      if (std::strncmp(strv[i], kPlayerPrefix, std::strlen(kPlayerPrefix)) == 0)
        names.emplace_back(strv[i]);
    g.g_free(strv);
    g.g_variant_unref(list);
  }
  g.g_variant_unref(reply);
  return names;
}

// Asks every player for its status and owner at once, and waits until each
// has answered or timed out.
std::vector<Player> survey(const GioApi& g, GDBusConnection* bus, GMainContext* context) {
  auto names = playerNames(g, bus);
  std::vector<Player> players(names.size());
  int pending = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    Player& p = players[i];
    p.name = names[i];
    p.api = &g;
    p.pending = &pending;
    pending += 2;
    g.g_dbus_connection_call(bus, p.name.c_str(), kObjectPath, "org.freedesktop.DBus.Properties",
                             "Get", g.g_variant_new("(ss)", kPlayerInterface, "PlaybackStatus"),
                             nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, kPlayerTimeoutMs, nullptr,
                             onStatus, &p);
    g.g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "GetNameOwner",
                             g.g_variant_new("(s)", p.name.c_str()), nullptr,
                             G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, onOwner, &p);
  }
  while (pending > 0)
    (void)g.g_main_context_iteration(context, TRUE);
  return players;
}

// The session bus has no record of which player was used last; a paused
// player was active more recently than a stopped one, and among equals the
// one that connected last is taken.
const Player* choose(const std::vector<Player>& players) {
  const Player* best = nullptr;
  for (const auto& p : players) {
    if (!best || rank(p.status) < rank(best->status) ||
        (rank(p.status) == rank(best->status) && p.ownerSerial > best->ownerSerial))
      best = &p;
  }
  return best;
}

}  // namespace

bool pressPlayPause() {
  const GioApi* api = gio();
  if (!api)
    return false;
  const GioApi& g = *api;
  gchar* address = g.g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!address)
    return true;  // no session bus: nobody plays anything
  GMainContext* context = g.g_main_context_new();
  g.g_main_context_push_thread_default(context);
  GDBusConnection* bus = g.g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g.g_free(address);
  bool built = true;
  if (bus) {
    auto players = survey(g, bus, context);
    if (const Player* target = choose(players)) {
      GDBusMessage* call = g.g_dbus_message_new_method_call(target->name.c_str(), kObjectPath,
                                                            kPlayerInterface, "PlayPause");
      if (!call) {
        built = false;
      } else {
        // Fire and forget: a player that never answers holds nothing up.
        g.g_dbus_message_set_flags(
            call, static_cast<GDBusMessageFlags>(G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED |
                                                 G_DBUS_MESSAGE_FLAGS_NO_AUTO_START));
        (void)g.g_dbus_connection_send_message(bus, call, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                               nullptr);
        (void)g.g_dbus_connection_flush_sync(bus, nullptr, nullptr);
        g.g_object_unref(call);
      }
    }
    (void)g.g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g.g_object_unref(bus);
  }
  g.g_main_context_pop_thread_default(context);
  g.g_main_context_unref(context);
  return built;
}

}  // namespace vesko::platform
