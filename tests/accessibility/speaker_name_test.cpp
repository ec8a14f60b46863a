// Names read from active-speaker labels.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "helper/accessibility/speaker_name.h"
#include "platform/common/icu.h"

namespace vesko::ax {
namespace {

// A missing name means the label must be refused, so one table covers both names that are read and
// labels that are turned down.
struct Case {
  const char* label;
  std::optional<std::string> name;
};

// Appends whole strings, so a character of several bytes such as é is never split; n of zero or
// less gives an empty string.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i)
    out += s;
  return out;
}

TEST(SpeakerName, Labels) {
  // ASSERT ends the test here when ICU is absent, giving one clear failure instead of running the
  // whole table without it.
  ASSERT_TRUE(icu::available());
  const std::string hundred = repeat("a", 100);
  const Case cases[] = {
      {"Jane Doe is speaking", "Jane Doe"},
      {"Jane Doe, speaking.", "Jane Doe"},
      {"Jane Doe, is talking", "Jane Doe"},
      {"Active speaker: Jane Doe", "Jane Doe"},
      {"Talking - Jane Doe", "Jane Doe"},
      {"JANE DOE IS SPEAKING", "JANE DOE"},
      {"  Jane \u00a0  Doe   is speaking", "Jane Doe"},  // runs of spaces become one
      {"Seán O\u2019Brien-Smith (Dublin) is speaking", "Seán O\u2019Brien-Smith (Dublin)"},
      {"Jos\u0065\u0301 M\u00fcller is talking", "Jos\u0065\u0301 M\u00fcller"},
      {"李小龍 is speaking", "李小龍"},
      {"A B C D E F G H is speaking", "A B C D E F G H"},  // eight words
      {"A B C D E F G H I is speaking", std::nullopt},     // nine
      {"Agent 007 is speaking", "Agent 007"},
      // No pattern, or no keyword.
      {"You are speaking", std::nullopt},
      {"Jane Doe", std::nullopt},
      {"Jane Doe is speaking loudly", std::nullopt},
      {"Jane Doe is not speaking", std::nullopt},
      {"is speaking", std::nullopt},
      // The deny list, with and without a number.
      {"Guest 2 is speaking", std::nullopt},
      {"Speaker 1, talking", std::nullopt},
      {"Host is talking", std::nullopt},
      {"Active speaker: Participant 12", std::nullopt},
      {"Co-host is speaking", std::nullopt},
      {"Screen share is speaking", std::nullopt},
      // Status phrases and characters outside the allowed set.
      {"Jane Doe (muted) is speaking", std::nullopt},
      {"Active speaker: Jane Doe is speaking", std::nullopt},
      {"Active speaker: Jane Doe, unmuted", std::nullopt},
      {"Jane & Doe is speaking", std::nullopt},
      {"Jane_Doe is speaking", std::nullopt},
      {"42 is speaking", std::nullopt},  // no letter
      // Control and format characters anywhere refuse the label.
      {"Jane\tDoe is speaking", std::nullopt},
      {"Jane\u200bDoe is speaking", std::nullopt},
      {"Jane Doe is speaking\u200e", std::nullopt},
  };
  // Both sides are optionals, so a refused label has to give nullopt; an empty name would not
  // match.
  for (const auto& c : cases)
    EXPECT_EQ(speakerName(c.label), c.name) << c.label;
}

TEST(SpeakerName, LengthInCharacters) {
  // 100 user-perceived characters pass, 101 do not, whatever their bytes.
  EXPECT_EQ(speakerName(repeat("é", 100) + " is speaking"), repeat("é", 100));
  // At 101 characters the whole label is refused, not cut to 100. In UTF-8 each é takes at least
  // two bytes, so the 100 that pass above are already 200 bytes or more, and a limit counted in
  // bytes would refuse them.
  EXPECT_EQ(speakerName(repeat("é", 101) + " is speaking"), std::nullopt);
  // The limit applies to the name alone: the 16 characters of the prefix do not count towards the
  // 100.
  EXPECT_EQ(speakerName("Active speaker: " + repeat("ü", 100)), repeat("ü", 100));
  EXPECT_EQ(speakerName("Active speaker: " + repeat("ü", 101)), std::nullopt);
}

TEST(SpeakerName, KeysJoinCaseAndAccentForms) {
  // U+00E9 is one code point and E with U+0301 is two, so equal keys need lower-casing as well as
  // composition.
  EXPECT_EQ(speakerKey("Jos\u00e9"), speakerKey("JOSE\u0301"));
  EXPECT_EQ(speakerKey("Jos\u00e9"), "jos\u00e9");
  // Accents stay in the key, so Jose and José count as two speakers.
  EXPECT_NE(speakerKey("Jose"), speakerKey("Jos\u00e9"));
}

}  // namespace
}  // namespace vesko::ax
