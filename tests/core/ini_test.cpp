// The desktop's ini-style files, as desktop entries, .flatpak-info, icon
// themes and GTK's settings are written.
#include "platform/common/ini.h"

#include <gtest/gtest.h>

namespace vesko::ini {
namespace {

TEST(Ini, Values) {
  struct Case {
    const char* text;
    const char* group;
    const char* key;
    std::optional<std::string> value;
  } cases[] = {
      {"[Application]\nname=com.slack.Slack\n[Instance]\napp-path=/x\n", "Instance", "app-path",
       "/x"},
      {"[Application]\nname=com.slack.Slack\n[Instance]\napp-path=/x\n", "Application", "app-path",
       std::nullopt},
      {"[Desktop Entry]\r\n  Name = Zoom Meetings \r\n", "Desktop Entry", "Name", "Zoom Meetings"},
      {"[Desktop Entry]\nIcon=first\nIcon=second\n", "Desktop Entry", "Icon", "first"},
      {"[Desktop Entry]\n# Icon=commented\nIcon=shown", "Desktop Entry", "Icon", "shown"},
      {"[Desktop Entry]\nExec=env A=1 app --flag=2\n", "Desktop Entry", "Exec",
       "env A=1 app --flag=2"},
      {"[Desktop Entry]\nIcon=\n", "Desktop Entry", "Icon", ""},
      {"Icon=outside\n[Desktop Entry]\n", "Desktop Entry", "Icon", std::nullopt},
      {"[Desktop Entry\nIcon=unclosed\n", "Desktop Entry", "Icon", std::nullopt},
      {"[Desktop Entry]\nIcon\n", "Desktop Entry", "Icon", std::nullopt},
      // A later group of the same name goes on with it.
      {"[Settings]\na=1\n[Other]\nb=2\n[Settings]\ngtk-icon-theme-name=Papirus\n", "Settings",
       "gtk-icon-theme-name", "Papirus"},
      // Names are compared whole and with their case.
      {"[Desktop Entry]\nIcons=x\nicon=y\n", "Desktop Entry", "Icon", std::nullopt},
      {"[Desktop Entry Extra]\nIcon=x\n", "Desktop Entry", "Icon", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value(c.text, c.group, c.key), c.value) << c.text;
    auto all = groups(c.text);
    auto g = all.find(c.group);
    std::optional<std::string> fromGroups;
    if (g != all.end())
      if (auto k = g->second.find(c.key); k != g->second.end())
        fromGroups = k->second;
    EXPECT_EQ(fromGroups, c.value) << "groups: " << c.text;
  }
}

}  // namespace
}  // namespace vesko::ini
