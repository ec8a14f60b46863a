// The simulated item store, for tests that drive request handling in-process
// (the fuzz target): a fresh store per input keeps the runs independent.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>

#include "platform/secret_store/secret_store.h"

namespace vesko::platform {

// world is the scenario's "keychain" section; journal says whether the
// store's operations go to the scenario journal.
std::unique_ptr<SecretStore> newSimSecretStore(const nlohmann::json& world, bool journal);

}  // namespace vesko::platform
