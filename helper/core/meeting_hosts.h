// Host names of the meeting services: lower-case, without scheme, port or
// path. The join-link rules and the meeting probe match against them.
#pragma once

#include <string_view>

namespace vesko {

inline constexpr std::string_view zoomPrimaryDomain = "zoom.us";
inline constexpr std::string_view zoomSecondaryDomain = "zoom.com";
inline constexpr std::string_view googleMeetHost = "meet.google.com";
inline constexpr std::string_view teamsWorkHost = "teams.microsoft.com";
inline constexpr std::string_view teamsCloudHost = "teams.cloud.microsoft";
inline constexpr std::string_view teamsConsumerHost = "teams.live.com";
inline constexpr std::string_view slackDomain = "slack.com";
inline constexpr std::string_view webexDomain = "webex.com";

}  // namespace vesko
