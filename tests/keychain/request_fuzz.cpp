// Request handling over the simulated store: every input gives exactly one
// reply line, a JSON object with a boolean "ok", and a malformed request
// never reaches the store.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "keychain/request.h"
#include "platform/secret_store/sim/sim_secret_store.h"

namespace {

using vesko::platform::ItemQuery;
using vesko::platform::SecretBytes;
using vesko::platform::SecretStore;
using vesko::platform::WriteAttributes;

// Passes each operation on to the wrapped store and counts it first, so calls also includes
// operations that the store answers with an error.
class CountingStore final : public SecretStore {
 public:
  explicit CountingStore(std::unique_ptr<SecretStore> inner) : inner_(std::move(inner)) {}
  int32_t copyMatching(const ItemQuery& q, std::optional<SecretBytes>& d) override {
    ++calls;
    return inner_->copyMatching(q, d);
  }
  int32_t update(const ItemQuery& q, const WriteAttributes& a) override {
    ++calls;
    return inner_->update(q, a);
  }
  int32_t add(const ItemQuery& q, const WriteAttributes& a) override {
    ++calls;
    return inner_->add(q, a);
  }
  int32_t remove(const ItemQuery& q) override {
    ++calls;
    return inner_->remove(q);
  }
  int calls = 0;

 private:
  std::unique_ptr<SecretStore> inner_;
};

// The world varies with the input's length, so one corpus meets every status.
nlohmann::json worldFor(size_t size) {
  const std::string service(vesko::keychain::kService);
  const std::string group(vesko::keychain::kAccessGroup);
  // The values are chosen to strain the reply writer: a slash, a quote, a control character and a
  // non-ASCII letter in one, a lone byte c3 that is not valid UTF-8 in the next, and no value at
  // all in the third.
  nlohmann::json items = nlohmann::json::array(
      {{{"service", service}, {"account", "a"}, {"accessGroup", group}, {"value", "v/\"\x01é"}},
       {{"service", service}, {"account", "b"}, {"accessGroup", group}, {"dataHex", "c3"}},
       {{"service", service}, {"account", "c"}, {"accessGroup", group}, {"value", nullptr}}});
  static const nlohmann::json statuses[] = {
      nlohmann::json::object(),
      {{"update", -25300}},
      {{"copyMatching", -25308}, {"update", -34018}, {"delete", -25291}},
      {{"add", -25299}, {"copyMatching", -25300}, {"delete", 5}},
  };
  // An input of 6 bytes picks entry 2, since 6 % 4 is 2. The choice depends on the input alone, so
  // a failing input fails again when replayed.
  return {{"items", items}, {"status", statuses[size % 4]}};
}

// Aborting is what makes the fuzzer record the current input as a failure.
[[noreturn]] void broken(const char* why, const std::string& line) {
  fprintf(stderr, "reply broken (%s): %s\n", why, line.c_str());
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CountingStore store(vesko::platform::newSimSecretStore(worldFor(size), false));
  std::string line;
  vesko::keychain::handleRequest(
      std::string_view(reinterpret_cast<const char*>(data), size),
      [&]() -> SecretStore& { return store; }, line);
  // The first newline must also be the last character, which rules out a missing one, a second
  // line and a raw newline inside a string.
  if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1)
    broken("not one line", line);
  nlohmann::json reply;
  try {
    reply = nlohmann::json::parse(line);
  } catch (const nlohmann::json::exception&) {
    broken("not JSON", line);
  }
  if (!reply.is_object() || !reply.contains("ok") || !reply["ok"].is_boolean())
    broken("no ok", line);
  // nlohmann writes the same bytes, but for the escaped slash: every "/" we
  // write is "\/", and no other backslash stands right before one.
  std::string expected = line.substr(0, line.size() - 1);
  // Drops the backslash and keeps the slash, so a\/b becomes a/b. Each round removes one byte, so
  // the loop ends.
  for (size_t at; (at = expected.find("\\/")) != std::string::npos;)
    expected.erase(at, 1);
  // nlohmann::json keeps object keys sorted and dump() adds no spaces, so comparing bytes checks
  // key order and compactness at once.
  if (reply.dump() != expected)
    broken("not compact with sorted keys", line);
  // The check goes both ways: bad-request means the store was not called, and any other reply,
  // success or error, means it was called at least once.
  bool bad = reply.value("code", "") == "bad-request";
  if (bad && store.calls != 0)
    broken("a malformed request reached the store", line);
  if (!bad && store.calls == 0)
    broken("a well-formed request did not reach the store", line);
  if (size > vesko::keychain::kMaxInput && !bad)
    broken("oversized input accepted", line);
  return 0;
}
