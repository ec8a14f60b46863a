// One keychain request: checked, carried out on the item store, answered.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/secret_store/secret_store.h"

namespace vesko::keychain {

inline constexpr std::string_view kService = "ai.kestrovane.vesko.e2ee";
inline constexpr std::string_view kAccessGroup = "QX7T2M9R4L.ai.kestrovane.vesko.shared";
inline constexpr size_t kMaxInput = 16384;
inline constexpr size_t kMaxAccount = 200;
inline constexpr size_t kMaxValue = 4096;

// Handles the whole of standard input and appends the reply line to out.
// The store is asked for only once the request is known to be well-formed,
// so a malformed request never reaches it. out may hold the secret: the
// caller wipes it.
void handleRequest(std::string_view input,
                   const std::function<platform::SecretStore&()>& store,
                   std::string& out);

// The reply for a failing store status.
void replyFailure(int32_t status, std::string& out);

// The reply for input longer than kMaxInput, which is never parsed.
void replyBadRequest(std::string& out);

}  // namespace vesko::keychain
