#include "platform/applications/linux/desktop_ids.h"

#include <gtest/gtest.h>

namespace vesko::platform::desktop {
namespace {

TEST(DesktopIds, UnitNames) {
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
  EXPECT_EQ(appIdFromCgroup("12:pids:/\n0::/init.scope\n"), "");
  // Hybrid hierarchies: systemd's named one; other controllers are not units.
  EXPECT_EQ(appIdFromCgroup("9:name=systemd:/user.slice/app-gnome-Zoom-9.scope\n0::/\n"), "Zoom");
  EXPECT_EQ(appIdFromCgroup("4:memory:/app-gnome-Zoom-9.scope\n0::/\n"), "");
}

TEST(DesktopIds, DesktopEntries) {
  EXPECT_EQ(entryShown("[Desktop Entry]\nType=Application\nName=Zoom\n"), true);
  EXPECT_EQ(entryShown("[Desktop Entry]\nType=Application\nNoDisplay=true\n"), false);
  EXPECT_EQ(entryShown("[Desktop Entry]\nType=Application\nHidden=true\n"), false);
  EXPECT_EQ(entryShown("[Desktop Entry]\nType=Link\n"), std::nullopt);
  EXPECT_EQ(entryShown("[Desktop Action new]\nType=Application\n"), std::nullopt);
  EXPECT_EQ(iniValue("[Application]\nname=com.slack.Slack\n[Instance]\napp-path=/x\n", "Instance",
                     "app-path"),
            "/x");
}

TEST(DesktopIds, BundleFolders) {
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
