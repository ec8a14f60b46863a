// The meeting probe's tables and its verdict.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "helper/core/meeting_hosts.h"

namespace vesko::activity {

// Browsers by identifier (exact), and the identifier prefixes of their
// installed web apps.
extern const std::vector<std::string_view> meetingProbeBrowserBundleIDs;
extern const std::vector<std::string_view> meetingProbeBrowserPWAPrefixes;

bool isBrowserLabel(std::string_view label);

// False for the labels that name a process and not an application ("pid:"
// and a number, the history service's label).
bool labelMayNameApplication(std::string_view label);

// The identifier that running applications are looked up by for a label.
std::string applicationLookupID(std::string_view label);

// Browser label -> its window titles, in the order they were found.
using BrowserTitles = std::vector<std::pair<std::string, std::vector<std::string>>>;

// labels: the distinct labels, in walk order; inputs: the input labels.
std::string meetingVerdict(const std::vector<std::string>& labels,
                           const BrowserTitles& titles,
                           const std::vector<std::string>& inputs);

// Case-insensitive substring test of an ASCII needle, with the characters
// whose case folding is ASCII (KELVIN SIGN, LATIN SMALL LETTER LONG S) folded.
bool containsIgnoringCase(std::string_view haystack, std::string_view asciiNeedle);

}  // namespace vesko::activity
