/*
 * Works out which audio processes belong to a target given as bundle roots and process ids. Flag
 * parsing fills a CallAudioTarget, trimming roots and refusing unusable values; the resolver then
 * lower-cases the roots once and reads everything else through CallAudioWorld. It first collects
 * the bundle paths of the selected running applications, then tests each audio object by
 * identifier, by pid, by ancestry and by executable path. No state is kept between calls.
 */
#include "helper/capture/call_audio.h"

#include <unordered_set>

#include "helper/core/args.h"
#include "helper/core/text.h"
#include "platform/common/utf8.h"

namespace vesko {
namespace {

// Decodes one well-formed UTF-8 sequence at s[i]; advances i.
char32_t decode(std::string_view s, size_t& i) {
  auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  size_t n = utf8::sequenceLength(p, s.size() - i);
  // A length of 0 still advances one byte, so the caller's loop always ends; U+FFFD is not a
  // blank, so such bytes survive trimming.
  if (n == 0) {
    ++i;
    return 0xFFFD;
  }
  i += n;
  if (n == 1)
    return p[0];
  // For example C2 A0 gives 2 << 6 | 0x20 = 0xA0, the no-break space, which isBlank accepts.
  if (n == 2)
    return char32_t(p[0] & 0x1F) << 6 | (p[1] & 0x3F);
  if (n == 3)
    return char32_t(p[0] & 0x0F) << 12 | char32_t(p[1] & 0x3F) << 6 | (p[2] & 0x3F);
  return char32_t(p[0] & 0x07) << 18 | char32_t(p[1] & 0x3F) << 12 | char32_t(p[2] & 0x3F) << 6 |
         (p[3] & 0x3F);
}

// Tab and the Unicode space separators (Zs); line breaks are not trimmed.
bool isBlank(char32_t c) {
  return c == 0x09 || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string trimBlanks(std::string_view s) {
  size_t start = 0, end = 0;
  bool seen = false;
  for (size_t i = 0; i < s.size();) {
    size_t at = i;
    char32_t c = decode(s, i);
    if (isBlank(c))
      continue;
    if (!seen)
      start = at;
    seen = true;
    // The end moves past each non-blank character, so blanks inside the text stay and only
    // trailing ones fall away.
    end = i;
  }
  return seen ? std::string(s.substr(start, end - start)) : std::string();
}

bool matchesLowered(const std::string& id, const std::vector<std::string>& loweredRoots) {
  if (id.empty())
    return false;
  for (const auto& root : loweredRoots) {
    if (root.empty())
      continue;
    if (id == root)
      return true;
    // The dot keeps the match on a component boundary: root "a.b" covers "a.b.tab" but not "a.bc".
    if (id.size() > root.size() && id.compare(0, root.size(), root) == 0 && id[root.size()] == '.')
      return true;
  }
  return false;
}

std::vector<std::string> lowerAll(const std::vector<std::string>& roots) {
  std::vector<std::string> out;
  out.reserve(roots.size());
  for (const auto& r : roots)
    out.push_back(lowercased(r));
  return out;
}

}  // namespace

// Values are checked before anything is appended, which is what leaves the target unchanged on
// false.
bool parseCallAudioFlag(std::string_view flag, std::string_view value, CallAudioTarget& target) {
  if (flag == "--system-app") {
    std::string root = trimBlanks(value);
    if (root.empty())
      return false;
    target.bundleRoots.push_back(std::move(root));
    return true;
  }
  if (flag == "--system-pid") {
    auto pid = parsePid(value);
    if (!pid)
      return false;
    target.pids.push_back(*pid);
    return true;
  }
  return false;
}

bool bundleMatchesRoot(std::string_view bundleID, const std::vector<std::string>& roots) {
  return matchesLowered(lowercased(bundleID), lowerAll(roots));
}

std::vector<CallAudioProcess> resolveCallAudioProcesses(const CallAudioTarget& target,
                                                        const CallAudioWorld& world) {
  std::vector<CallAudioProcess> result;
  if (target.isEmpty())
    return result;

  // Ids of 0 or below are dropped, so a target holding only such ids passes the isEmpty check yet
  // selects nothing.
  std::unordered_set<int32_t> pidSet;
  for (int32_t p : target.pids)
    if (p > 0)
      pidSet.insert(p);
  const auto roots = lowerAll(target.bundleRoots);

  std::vector<std::string> rootPaths;
  for (const auto& app : world.runningApplications()) {
    if (!app.bundleID)
      continue;
    std::string id = lowercased(*app.bundleID);
    // An application chosen by pid also contributes its bundle path, so processes running from
    // that bundle are found even when they don't descend from the pid.
    bool selected = (!roots.empty() && matchesLowered(id, roots)) || pidSet.count(app.pid) > 0;
    if (selected && app.bundlePath)
      rootPaths.push_back(*app.bundlePath);
  }

  // Climbs from the parent upwards, testing at most 32 ancestors; the limit also ends a walk whose
  // parent links form a loop. Pids below 2 and a missing parent stop it.
  auto descendsFromGiven = [&](int32_t pid) {
    auto a = world.parentProcessID(pid);
    for (int tested = 0; a && *a >= 2 && tested < 32; ++tested) {
      if (pidSet.count(*a))
        return true;
      a = world.parentProcessID(*a);
    }
    return false;
  };
  auto insideBundle = [&](int32_t pid) {
    if (rootPaths.empty())
      return false;
    auto path = world.executablePath(pid);
    if (!path)
      return false;
    for (const auto& root : rootPaths) {
      // The slash keeps "/Apps/X.app" from claiming "/Apps/X.app2/run".
      if (path->size() > root.size() && path->compare(0, root.size(), root) == 0 &&
          (*path)[root.size()] == '/')
        return true;
    }
    return false;
  };

  // Keyed by audio object, not pid: one process with two objects yields two entries, while a
  // repeated object yields one.
  std::unordered_set<uint32_t> seen;
  for (uint32_t object : world.audioProcessObjectList()) {
    int32_t pid = world.audioProcessPID(object);
    if (pid <= 0 || pid == world.ownPid)
      continue;
    std::string bundleID = world.audioProcessBundleID(object);
    // The tests short-circuit, so parents and executable paths are looked up only when the
    // identifier and the pid itself have not matched.
    bool selected = matchesLowered(lowercased(bundleID), roots) ||
                    (!pidSet.empty() && pidSet.count(pid) > 0) ||
                    (!pidSet.empty() && descendsFromGiven(pid)) || insideBundle(pid);
    if (selected && seen.insert(object).second)
      result.push_back({object, pid, std::move(bundleID)});
  }
  return result;
}

std::vector<CallAudioProcess> resolveCallAudioProcesses(const CallAudioTarget& target) {
  return resolveCallAudioProcesses(target, systemCallAudioWorld());
}

}  // namespace vesko
