/*
 * Checks the text rules that lead from a running process to the ID of its desktop entry. Unit
 * names are parsed first, then whole cgroup texts, where the innermost launch unit counts. Snap
 * units take one more step: instance and command are matched to an entry in a folder listing
 * through a reader callback. Separate tests cover whether an entry is shown and which folder an
 * executable's bundle occupies. All input is text held in memory, so no desktop session or
 * installed application is needed.
 */
#include "platform/applications/linux/desktop_ids.h"

#include <gtest/gtest.h>

#include <map>

namespace vesko::platform::desktop {
namespace {

TEST(DesktopIds, UnitNames) {
  // An empty ID means the unit launches no application. Plain hyphens separate the fields and \x2d
  // stands for a hyphen inside one: app-gnome-google\x2dchrome-99.scope loses app, gnome and 99,
  // and google\x2dchrome becomes google-chrome. The launcher field may be missing, a .desktop
  // ending is dropped, and a slice gives nothing even when it carries an application's name.
  struct Case {
    const char* unit;
    const char* id;
  } cases[] = {
      {"app-gnome-firefox-4321.scope", "firefox"},
      {"app-flatpak-com.slack.Slack-12345.scope", "com.slack.Slack"},
      {"app-gnome-google\\x2dchrome-99.scope", "google-chrome"},
      {"app-google\\x2dchrome-99.scope", "google-chrome"},
      {"app-kde-org.kde.konsole-1.scope", "org.kde.konsole"},
      {"app-gnome-org.gnome.Evince@12.service", "org.gnome.Evince"},
      {"app-org.gnome.Terminal.service", "org.gnome.Terminal"},
      {"app-Zoom.desktop-7.scope", "Zoom"},
      {"app.slice", ""},
      {"app-org.gnome.Terminal.slice", ""},
      {"vte-spawn-1234.scope", ""},
      {"app-1234.scope", ""},
      {"session-2.scope", ""},
  };
  for (auto& c : cases)
    EXPECT_EQ(appIdFromUnit(c.unit), c.id) << c.unit;
}

TEST(DesktopIds, InnermostLaunchUnitOfTheCgroup) {
  EXPECT_EQ(appIdFromCgroup("0::/user.slice/user-1000.slice/user@1000.service/app.slice/"
                            "app-gnome-slack-42.scope\n"),
            "slack");
  // A shell in a terminal is not the terminal.
  EXPECT_EQ(appIdFromCgroup("0::/user.slice/user-1000.slice/user@1000.service/app.slice/"
                            "app-org.gnome.Terminal.slice/vte-spawn-1.scope\n"),
            "");
  // Neither the root path nor init.scope is a launch unit, so the result is empty.
  EXPECT_EQ(appIdFromCgroup("12:pids:/\n0::/init.scope\n"), "");
  // Hybrid hierarchies: systemd's named one; other controllers are not units.
  EXPECT_EQ(appIdFromCgroup("9:name=systemd:/user.slice/app-gnome-Zoom-9.scope\n0::/\n"), "Zoom");
  EXPECT_EQ(appIdFromCgroup("4:memory:/app-gnome-Zoom-9.scope\n0::/\n"), "");
}

constexpr const char* kUuid = "0b4a0c39-5a0d-4f0e-9d5c-2f6a3e1b7c8d";

// Puts the identifier in place of the first "UUID". Text without the placeholder comes back
// unchanged; the check is needed because replace throws when given npos as a position.
std::string with(std::string text, const char* uuid = kUuid) {
  auto at = text.find("UUID");
  if (at != std::string::npos)
    text.replace(at, 4, uuid);
  return text;
}

TEST(DesktopIds, SnapUnits) {
  // The UUID holds hyphens and so may the command, so the last hyphen cannot mark where the
  // command ends. Capitals are accepted in the command, as in Code-Insiders, but not in the
  // instance. Hooks are not applications and give nullopt. The UUID passed in explicitly ends in
  // g, which is no hexadecimal digit.
  struct Case {
    std::string unit;
    std::optional<SnapApp> snap;
  } cases[] = {
      {with("snap.zoom-client.zoom-client-UUID.scope"), SnapApp{"zoom-client", "zoom-client"}},
      {with("snap.firefox.geckodriver-UUID.scope"), SnapApp{"firefox", "geckodriver"}},
      {with("snap.firefox_esr.firefox-UUID.scope"), SnapApp{"firefox_esr", "firefox"}},
      {with("snap.slack.slack.UUID.scope"), SnapApp{"slack", "slack"}},  // older snapd
      {"snap.spotify.spotify.service", SnapApp{"spotify", "spotify"}},
      {with("snap.code.Code-Insiders-UUID.scope"), SnapApp{"code", "Code-Insiders"}},
      {with("snap.firefox.hook.configure-UUID.scope"), std::nullopt},
      {with("snap.firefox.hook.configure.UUID.scope"), std::nullopt},
      {"snap.firefox.firefox-1234.scope", std::nullopt},  // no UUID
      {with("snap.firefox.firefox-UUID.scope", "0b4a0c39-5a0d-4f0e-9d5c-2f6a3e1b7c8g"),
       std::nullopt},
      {with("snap.firefox-UUID.scope"), std::nullopt},
      {with("snap.Firefox.firefox-UUID.scope"), std::nullopt},
      {with("snap..firefox-UUID.scope"), std::nullopt},
      {"snap.firefox.firefox.slice", std::nullopt},
      {"snapd.service", std::nullopt},
      {"snap-firefox-1234.mount", std::nullopt},
  };
  for (auto& c : cases)
    EXPECT_EQ(snapAppFromUnit(c.unit), c.snap) << c.unit;
}

TEST(DesktopIds, LaunchUnitsOfCgroupLines) {
  const std::string user = "/user.slice/user-1000.slice/user@1000.service/app.slice/";
  // The ID of a snap unit is instance and command joined by an underscore, so firefox_esr with
  // firefox gives firefox_esr_firefox. The flag tells whether the unit is a snap's, which the ID
  // alone does not show.
  struct Case {
    std::string cgroup;
    std::string id;
    bool snap;
  } cases[] = {
      {"0::" + user + with("snap.zoom-client.zoom-client-UUID.scope") + "\n",
       "zoom-client_zoom-client", true},
      {"0::" + user + with("snap.firefox_esr.firefox-UUID.scope") + "\n", "firefox_esr_firefox",
       true},
      {"12:pids:" + user + "\n1:name=systemd:" + user + "snap.spotify.spotify.service\n0::/\n",
       "spotify_spotify", true},
      // The innermost launch unit decides.
      {"0::" + user + "app-gnome-firefox-12.scope/" +
           with("snap.zoom-client.zoom-client-UUID.scope") + "\n",
       "zoom-client_zoom-client", true},
      {"0::" + user + with("snap.firefox.firefox-UUID.scope") + "/app-gnome-slack-3.scope\n",
       "slack", false},
      {"0::" + user + with("snap.firefox.hook.configure-UUID.scope") + "\n", "", false},
      {"4:memory:" + user + with("snap.firefox.firefox-UUID.scope") + "\n0::/\n", "", false},
  };
  for (auto& c : cases) {
    auto unit = launchUnitFromCgroup(c.cgroup);
    EXPECT_EQ(unit.id, c.id) << c.cgroup;
    EXPECT_EQ(unit.snap.has_value(), c.snap) << c.cgroup;
    // The shortcut that returns only the ID must agree with the full lookup on each row.
    EXPECT_EQ(appIdFromCgroup(c.cgroup), c.id) << c.cgroup;
  }
}

TEST(DesktopIds, SnapDesktopEntries) {
  // Stands in for the folder of desktop entries, file name to text. The zoom-client entry has no
  // Exec line, so only its file name can match. In firefox_web the Exec line sits under an action
  // group, which does not count as the application's command.
  std::map<std::string, std::string> folder = {
      {"zoom-client_zoom-client.desktop", "[Desktop Entry]\nType=Application\n"},
      {"code_code.desktop",
       "[Desktop Entry]\nExec=env BAMF_DESKTOP_FILE_HINT=/var/lib/snapd/desktop/applications/"
       "code_code.desktop /snap/bin/code --force-user-env %F\n"},
      {"code_insiders.desktop", "[Desktop Entry]\nExec=/snap/bin/code.Code-Insiders %F\n"},
      {"firefox_esr_web.desktop", "[Desktop Entry]\nExec=\"/snap/bin/firefox_esr\" %u\n"},
      {"firefox_web.desktop", "[Desktop Action new]\nExec=/snap/bin/firefox\n"},
  };
  // A raw directory listing also returns these two names, and they must not disturb the search.
  std::vector<std::string> files = {".", ".."};
  for (auto& [name, text] : folder)
    files.push_back(name);
  // Gives nullopt for a name that is not in the folder, like a file that cannot be read.
  auto read = [&](const std::string& file) -> std::optional<std::string> {
    auto it = folder.find(file);
    return it == folder.end() ? std::nullopt : std::optional(it->second);
  };
  // When no entry runs the command, the expected ID is still instance, underscore, command. A
  // command named like its snap is started by the instance name alone, which is why
  // /snap/bin/firefox_esr belongs to firefox in firefox_esr.
  struct Case {
    SnapApp snap;
    const char* id;
  } cases[] = {
      {{"zoom-client", "zoom-client"}, "zoom-client_zoom-client"},
      {{"code", "code"}, "code_code"},
      {{"code", "Code-Insiders"}, "code_insiders"},
      {{"firefox_esr", "firefox"}, "firefox_esr_web"},  // a parallel install's own command
      {{"firefox", "firefox"}, "firefox_firefox"},      // no application entry runs it
      {{"slack", "slack"}, "slack_slack"},              // no entry at all
  };
  for (auto& c : cases)
    EXPECT_EQ(snapDesktopId(c.snap, files, read), c.id) << c.snap.instance << "." << c.snap.app;
}

TEST(DesktopIds, DesktopEntries) {
  // Three answers are possible: true for a visible application, false for one marked NoDisplay or
  // Hidden, and nullopt when the main group describes no application.
  EXPECT_EQ(entryShown("[Desktop Entry]\nType=Application\nName=Zoom\n"), true);
  EXPECT_EQ(entryShown("[Desktop Entry]\nType=Application\nNoDisplay=true\n"), false);
  EXPECT_EQ(entryShown("[Desktop Entry]\nType=Application\nHidden=true\n"), false);
  EXPECT_EQ(entryShown("[Desktop Entry]\nType=Link\n"), std::nullopt);
  EXPECT_EQ(entryShown("[Desktop Action new]\nType=Application\n"), std::nullopt);
}

TEST(DesktopIds, BundleFolders) {
  // A folder is given only if it belongs to one application. A trailing bin or usr/bin is removed,
  // so /opt/foo/bin/foo gives /opt/foo. Shared folders such as /usr/bin give nullopt, and so does
  // /opt/tool, which lies directly in /opt.
  struct Case {
    const char* exe;
    std::optional<std::string> folder;
  } cases[] = {
      {"/opt/google/chrome/chrome", "/opt/google/chrome"},
      {"/opt/zoom/zoom", "/opt/zoom"},
      {"/opt/foo/bin/foo", "/opt/foo"},
      {"/tmp/.mount_SlackXyZ/usr/bin/slack", "/tmp/.mount_SlackXyZ"},
      {"/usr/lib/firefox/firefox", "/usr/lib/firefox"},
      {"/usr/share/discord/Discord", "/usr/share/discord"},
      {"/usr/bin/paplay", std::nullopt},
      {"/usr/libexec/gvfsd", std::nullopt},
      {"/usr/lib/x86_64-linux-gnu/foo", std::nullopt},
      {"/opt/tool", std::nullopt},
      {"relative/path", std::nullopt},
  };
  for (auto& c : cases)
    EXPECT_EQ(bundleFolderOf(c.exe), c.folder) << c.exe;
}

}  // namespace
}  // namespace vesko::platform::desktop
