/*
 * Checks how application labels and browser window titles are turned into the name of a meeting
 * service. The tests cover the text matching underneath, the order in which labels and titles
 * decide, and the recognition of browser labels. The last one covers the ID under which a helper
 * process is looked up.
 */
#include "helper/activity/meeting_rules.h"

#include <gtest/gtest.h>

namespace vesko::activity {
namespace {

TEST(MeetingRules, CaseInsensitiveSearchFoldsLettersThatFoldToASCII) {
  EXPECT_TRUE(containsIgnoringCase("weekly MEETING", "Meet"));
  EXPECT_TRUE(
      containsIgnoringCase("Slac\xE2\x84\xAA"
                           " channel",
                           "Slack"));                          // KELVIN SIGN
  EXPECT_TRUE(containsIgnoringCase("\xC5\xBFlack", "Slack"));  // long s
  EXPECT_FALSE(containsIgnoringCase("Mee t", "Meet"));
  EXPECT_FALSE(containsIgnoringCase("", "Meet"));
}

TEST(MeetingRules, LowerCasedRulesUseUnicodeLowerCasing) {
  // KELVIN SIGN lower-cases to k; long s does not lower-case to s.
  EXPECT_EQ(meetingVerdict({"cisco-systems.spar\xE2\x84\xAA"}, {}, {}), "webex");
  // The long s survives lower-casing, so the label matches no rule and the verdict falls to
  // "unknown".
  EXPECT_EQ(meetingVerdict({"cisco-\xC5\xBFystems.spark"}, {}, {"x"}), "unknown");
}

TEST(MeetingRules, FirstLabelInWalkOrderDecidesBetweenDesktopApps) {
  EXPECT_EQ(meetingVerdict({"com.hnc.discord", "us.zoom.xos"}, {}, {}), "discord");
  EXPECT_EQ(meetingVerdict({"us.zoom.xos", "com.hnc.discord"}, {}, {}), "zoom");
}

TEST(MeetingRules, FirstBrowserEntryAndTitleDecide) {
  // Firefox comes first. "News" matches nothing, "Slack | general" does, and Chrome's Google Meet
  // title no longer matters.
  BrowserTitles titles{{"firefox", {"News", "Slack | general"}},
                       {"com.google.Chrome", {"Google Meet"}}};
  EXPECT_EQ(meetingVerdict({"firefox", "com.google.Chrome"}, titles, {}), "slack-browser");
}

TEST(MeetingRules, BrowserLabels) {
  for (const char* label :
       {"com.google.Chrome", "com.microsoft.edgemac.app.x", "google-chrome", "org.mozilla.firefox",
        "com.microsoft.Edge", "brave-browser", "microsoft-edge", "chromium", "firefox",
        "firefox_firefox", "chromium_chromium"})
    EXPECT_TRUE(isBrowserLabel(label)) << label;
  // Case matters: com.google.Chrome is a browser label and com.google.chrome is not. A helper's
  // label is refused too.
  for (const char* label : {"com.google.chrome", "com.google.Chrome.helper", "pid:1", ""})
    EXPECT_FALSE(isBrowserLabel(label)) << label;
}

TEST(MeetingRules, SlackHelpersAreLookedUpAsSlack) {
  EXPECT_EQ(applicationLookupID("com.tinyspeck.slackmacgap.helper"), "com.tinyspeck.slackmacgap");
  EXPECT_EQ(applicationLookupID("com.tinyspeck.slackmacgap"), "com.tinyspeck.slackmacgap");
  // Without a dot after the known ID this is another application, so it stays as it is.
  EXPECT_EQ(applicationLookupID("com.tinyspeck.slackmacgapx"), "com.tinyspeck.slackmacgapx");
}

}  // namespace
}  // namespace vesko::activity
