#include "helper/activity/meeting_rules.h"

#include "helper/core/text.h"

namespace vesko::activity {
namespace {

bool startsWith(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}

char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

// Lower-cases ASCII and folds the non-ASCII letters that fold to ASCII
// letters, so that searches for ASCII words stay Unicode-true.
std::string foldForASCII(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    auto u = [&](size_t k) { return uint8_t(s[i + k]); };
    if (i + 2 < s.size() && u(0) == 0xE2 && u(1) == 0x84 && u(2) == 0xAA) {  // U+212A
      out += 'k';
      i += 2;
    } else if (i + 1 < s.size() && u(0) == 0xC5 && u(1) == 0xBF) {  // U+017F
      out += 's';
      i += 1;
    } else {
      out += asciiLower(s[i]);
    }
  }
  return out;
}

enum class Test { kPrefix, kExactOrDotPrefix, kLowerEquals, kEquals };

struct DesktopRule {
  Test test;
  std::string_view text;
  std::string_view verdict;
};

// The first rule that matches a label decides. The identifiers these
// applications carry on Linux (Flatpak and desktop-entry ids) follow the
// others.
constexpr DesktopRule kDesktopRules[] = {
    {Test::kPrefix, "us.zoom.", "zoom"},
    {Test::kPrefix, "com.microsoft.teams", "teams"},
    {Test::kExactOrDotPrefix, "com.tinyspeck.slackmacgap", "slack"},
    {Test::kLowerEquals, "com.apple.facetime", "facetime"},
    {Test::kLowerEquals, "com.hnc.discord", "discord"},
    {Test::kLowerEquals, "com.webex.meetingmanager", "webex"},
    {Test::kLowerEquals, "cisco-systems.spark", "webex"},
    // Linux
    {Test::kEquals, "Zoom", "zoom"},
    {Test::kEquals, "zoom", "zoom"},
    {Test::kEquals, "teams", "teams"},
    {Test::kEquals, "teams-insiders", "teams"},
    {Test::kEquals, "teams-for-linux", "teams"},
    {Test::kEquals, "com.github.IsmaelMartinez.teams_for_linux", "teams"},
    {Test::kEquals, "com.slack.Slack", "slack"},
    {Test::kEquals, "slack", "slack"},
    {Test::kLowerEquals, "com.discordapp.discord", "discord"},
    {Test::kLowerEquals, "discord", "discord"},
    {Test::kLowerEquals, "webex", "webex"},
    // Snap packages: "<snap>_<application>".
    {Test::kEquals, "zoom-client_zoom-client", "zoom"},
    {Test::kEquals, "teams-for-linux_teams-for-linux", "teams"},
    {Test::kEquals, "teams_teams", "teams"},
    {Test::kEquals, "slack_slack", "slack"},
    {Test::kEquals, "discord_discord", "discord"},
};

bool matches(const DesktopRule& r, std::string_view label) {
  switch (r.test) {
    case Test::kPrefix:
      return startsWith(label, r.text);
    case Test::kExactOrDotPrefix:
      return label == r.text || (startsWith(label, r.text) && label.size() > r.text.size() &&
                                 label[r.text.size()] == '.');
    case Test::kLowerEquals:
      return lowercased(label) == r.text;
    case Test::kEquals:
      return label == r.text;
  }
  return false;
}

}  // namespace

const std::vector<std::string_view> meetingProbeBrowserBundleIDs = {
    "com.google.Chrome", "com.brave.Browser", "company.thebrowser.Browser", "com.apple.Safari",
    "org.mozilla.firefox", "com.microsoft.edgemac",
    // Linux: Flatpak ids, then desktop-entry ids.
    "com.microsoft.Edge", "org.chromium.Chromium", "google-chrome", "google-chrome-beta",
    "chromium", "chromium-browser", "firefox", "firefox-esr", "brave-browser", "microsoft-edge",
    // Snap packages.
    "firefox_firefox", "chromium_chromium", "brave_brave"};

const std::vector<std::string_view> meetingProbeBrowserPWAPrefixes = {
    "com.google.Chrome.app.", "com.brave.Browser.app.", "company.thebrowser.Browser.app.",
    "com.microsoft.edgemac.app.",
    // Linux: the desktop ids the browsers give their installed web apps.
    "chrome-", "brave-", "msedge-"};

bool isBrowserLabel(std::string_view label) {
  for (auto id : meetingProbeBrowserBundleIDs)
    if (label == id)
      return true;
  for (auto p : meetingProbeBrowserPWAPrefixes)
    if (startsWith(label, p))
      return true;
  return false;
}

bool labelMayNameApplication(std::string_view label) {
  if (label == "system:historicalaudiod")
    return false;
  if (!startsWith(label, "pid:") || label.size() == 4)
    return true;
  for (char c : label.substr(4))
    if (c < '0' || c > '9')
      return true;
  return false;
}

std::string applicationLookupID(std::string_view label) {
  constexpr std::string_view kSlack = "com.tinyspeck.slackmacgap";
  if (startsWith(label, kSlack) && label.size() > kSlack.size() && label[kSlack.size()] == '.')
    return std::string(kSlack);
  return std::string(label);
}

bool containsIgnoringCase(std::string_view haystack, std::string_view needle) {
  return foldForASCII(haystack).find(foldForASCII(needle)) != std::string::npos;
}

std::string meetingVerdict(const std::vector<std::string>& labels,
                           const BrowserTitles& titles,
                           const std::vector<std::string>& inputs) {
  for (auto& label : labels)
    for (auto& rule : kDesktopRules)
      if (matches(rule, label))
        return std::string(rule.verdict);
  for (auto& [label, list] : titles) {
    for (auto& t : list) {
      std::string_view title = t;
      if (containsIgnoringCase(title, "Meet") || title.find(googleMeetHost) != title.npos)
        return "meet-browser";
      if (containsIgnoringCase(title, "Microsoft Teams") ||
          title.find(teamsWorkHost) != title.npos || title.find(teamsCloudHost) != title.npos ||
          title.find(teamsConsumerHost) != title.npos)
        return "teams-browser";
      if (containsIgnoringCase(title, "Slack") || containsIgnoringCase(title, "Huddle") ||
          title.find(slackDomain) != title.npos)
        return "slack-browser";
    }
  }
  if (!titles.empty())
    return "browser";
  if (!inputs.empty())
    return "unknown";
  return "none";
}

}  // namespace vesko::activity
