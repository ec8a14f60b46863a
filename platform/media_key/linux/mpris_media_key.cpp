// Play/pause over D-Bus to the current media player (MPRIS): the one playing,
// else the most recently active one, through the D-Bus layer. Every call has
// a deadline, so a bus or player that never answers delays the key by at
// most one of them.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/dbus/connection.h"
#include "platform/dbus/gio_api.h"
#include "platform/media_key/media_key.h"

namespace vesko::platform {
namespace {

using std::chrono::milliseconds;

const gio::Api& g() {
  return *gio::api();
}

constexpr int kBusTimeoutMs = 1000;
constexpr int kPlayerTimeoutMs = 500;
constexpr const char* kPlayerPrefix = "org.mpris.MediaPlayer2.";
constexpr const char* kObjectPath = "/org/mpris/MediaPlayer2";
constexpr const char* kPlayerInterface = "org.mpris.MediaPlayer2.Player";

struct Player {
  std::string name;
  std::string status;        // empty until (unless) the player answers
  uint64_t ownerSerial = 0;  // the owner's connection number: higher is newer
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

const dbus::Method kListNames{"org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "ListNames"};

std::vector<std::string> playerNames(dbus::Connection& bus, dbus::Deadline deadline) {
  std::vector<std::string> names;
  dbus::Variant reply = bus.call(kListNames, nullptr, deadline, nullptr);
  if (!reply.is("(as)"))
    return names;
  GVariant* list = g().g_variant_get_child_value(reply.get(), 0);
  gsize n = 0;
  const gchar** strv = g().g_variant_get_strv(list, &n);
  for (gsize i = 0; i < n; ++i)
    if (std::strncmp(strv[i], kPlayerPrefix, std::strlen(kPlayerPrefix)) == 0)
      names.emplace_back(strv[i]);
  g().g_free(strv);
  g().g_variant_unref(list);
  return names;
}

// The string of a "(s)" reply, or of a "(v)" reply that holds one.
std::string stringOf(const dbus::Variant& reply) {
  std::string out;
  if (reply.is("(s)")) {
    GVariant* s = g().g_variant_get_child_value(reply.get(), 0);
    out = g().g_variant_get_string(s, nullptr);
    g().g_variant_unref(s);
  } else if (reply.is("(v)")) {
    GVariant* boxed = g().g_variant_get_child_value(reply.get(), 0);
    GVariant* value = g().g_variant_get_variant(boxed);
    if (!std::strcmp(g().g_variant_get_type_string(value), "s"))
      out = g().g_variant_get_string(value, nullptr);
    g().g_variant_unref(value);
    g().g_variant_unref(boxed);
  }
  return out;
}

// Asks every player for its status and owner at once, and waits until each
// has answered or timed out.
std::vector<Player> survey(dbus::Connection& bus, dbus::Deadline listDeadline) {
  auto names = playerNames(bus, listDeadline);
  std::vector<Player> players(names.size());
  dbus::Calls calls;
  auto playerDeadline = dbus::after(milliseconds(kPlayerTimeoutMs));
  auto busDeadline = dbus::after(milliseconds(kBusTimeoutMs));
  for (size_t i = 0; i < names.size(); ++i) {
    players[i].name = names[i];
    (void)calls.add(bus, {names[i], kObjectPath, "org.freedesktop.DBus.Properties", "Get"},
                    g().g_variant_new("(ss)", kPlayerInterface, "PlaybackStatus"), playerDeadline,
                    G_DBUS_CALL_FLAGS_NO_AUTO_START);
    (void)calls.add(bus,
                    {"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                     "GetNameOwner"},
                    g().g_variant_new("(s)", names[i].c_str()), busDeadline);
  }
  calls.wait();
  for (size_t i = 0; i < players.size(); ++i) {
    players[i].status = stringOf(calls.take(2 * i));
    players[i].ownerSerial = uniqueNameSerial(stringOf(calls.take(2 * i + 1)).c_str());
  }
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
  if (!gio::api())
    return false;
  // Connecting and the listing share one deadline.
  auto deadline = dbus::after(milliseconds(kBusTimeoutMs));
  dbus::Error error;
  dbus::Connection* bus = dbus::Connection::session(deadline, &error);
  if (!bus)
    return true;  // no session bus, or one that does not answer: nobody plays anything
  auto players = survey(*bus, deadline);
  const Player* target = choose(players);
  if (!target)
    return true;
  // Fire and forget: a player that never answers holds nothing up.
  if (!bus->send({target->name, kObjectPath, kPlayerInterface, "PlayPause"}, nullptr, &error,
                 G_DBUS_CALL_FLAGS_NO_AUTO_START))
    return error.status != dbus::Status::kFailed;  // kFailed: the call cannot be built
  // Out before the process exits; a bus that stops taking it costs this.
  (void)bus->flush(dbus::after(milliseconds(kPlayerTimeoutMs)), &error);
  return true;
}

}  // namespace vesko::platform
