#include "keychain/request.h"

#include <string.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "keychain/reply.h"
#include "platform/common/utf8.h"

namespace vesko::keychain {
namespace ks = platform::keychain_status;
using platform::SecretBytes;

namespace {

struct Request {
  std::optional<SecretBytes> op, account, value;
};

// Accepts exactly one object whose members are strings; anything else is a
// malformed request, so the parse stops at the first other token. Every
// string is copied out and the parser's own buffer wiped at once.
class RequestReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit RequestReader(Request& r) : r_(r) {}

  bool start_object(std::size_t) override { return depth_++ == 0; }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (k == "op")
      slot_ = &r_.op;
    else if (k == "account")
      slot_ = &r_.account;
    else if (k == "value")
      slot_ = &r_.value;
    else
      slot_ = nullptr;
    wipe(k);
    // An unknown key is an extra key; a repeated one would let two readers
    // of the same line disagree about which value counts.
    return slot_ != nullptr && !slot_->has_value();
  }
  bool string(string_t& s) override {
    bool ok = depth_ == 1 && slot_ != nullptr;
    if (ok)
      slot_->emplace(std::string_view(s));
    slot_ = nullptr;
    wipe(s);
    return ok;
  }
  bool null() override { return false; }
  bool boolean(bool) override { return false; }
  bool number_integer(number_integer_t) override { return false; }
  bool number_unsigned(number_unsigned_t) override { return false; }
  bool number_float(number_float_t, const string_t&) override { return false; }
  bool binary(binary_t&) override { return false; }
  bool start_array(std::size_t) override { return false; }
  bool end_array() override { return false; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  static void wipe(string_t& s) {
    if (s.capacity() > 0)
      ::explicit_bzero(s.data(), s.capacity());
  }
  Request& r_;
  std::optional<SecretBytes>* slot_ = nullptr;
  int depth_ = 0;
};

bool parse(std::string_view input, Request& r) {
  // A NUL byte is never valid JSON text, but the parser takes it for the end
  // of its input and would accept whatever follows.
  if (input.find('\0') != std::string_view::npos)
    return false;
  RequestReader reader(r);
  // Strict: the object must be the whole input, apart from white space.
  return nlohmann::json::sax_parse(input.begin(), input.end(), &reader,
                                   nlohmann::json::input_format_t::json, true, false);
}

void replyOk(std::string& out) {
  Reply().set("ok", true).write(out);
}

void replyCode(std::string_view code, std::string& out) {
  Reply().set("ok", false).setText("code", code).write(out);
}

void replyError(int32_t status, std::string& out) {
  Reply().set("ok", false).setText("code", "error").set("status", int64_t{status}).write(out);
}

}  // namespace

void replyBadRequest(std::string& out) {
  replyCode("bad-request", out);
}

void replyFailure(int32_t status, std::string& out) {
  switch (status) {
    case ks::kMissingEntitlement:
      return replyCode("missing-entitlement", out);
    case ks::kInteractionNotAllowed:
      return replyCode("locked", out);
    case ks::kNotAvailable:
      return replyCode("unavailable", out);
    default:
      return replyError(status, out);
  }
}

void handleRequest(std::string_view input,
                   const std::function<platform::SecretStore&()>& store,
                   std::string& out) {
  if (input.size() > kMaxInput)
    return replyBadRequest(out);
  Request r;
  if (!parse(input, r))
    return replyBadRequest(out);
  if (!r.op || !r.account || r.account->size() == 0 || r.account->size() > kMaxAccount)
    return replyBadRequest(out);
  const bool isWrite = r.op->view() == "write";
  // The key set must be exactly {op, account} plus "value" for a write;
  // unknown and repeated keys were refused while parsing.
  if (r.value.has_value() != isWrite)
    return replyBadRequest(out);

  const platform::ItemQuery item{.service = kService,
                                 .account = r.account->view(),
                                 .accessGroup = kAccessGroup,
                                 .synchronizable = true,
                                 .dataProtectionKeychain = true};
  const std::string_view op = r.op->view();
  if (op == "read") {
    std::optional<SecretBytes> data;
    int32_t status = store().copyMatching(item, data);
    if (status == ks::kItemNotFound)
      return Reply().set("ok", true).set("value", nullptr).write(out);
    if (status != ks::kSuccess)
      return replyFailure(status, out);
    if (!data || !utf8::isValid(data->view()))
      return replyError(0, out);
    out.reserve(out.size() + replyCapacity(data->size()));
    return Reply().set("ok", true).setText("value", data->view()).write(out);
  }
  if (op == "write") {
    const std::string_view value = r.value->view();
    if (value.empty() || value.size() > kMaxValue)
      return replyBadRequest(out);
    const platform::WriteAttributes attributes{
        .value = value, .accessible = platform::Accessibility::kAfterFirstUnlock};
    int32_t status = store().update(item, attributes);
    if (status == ks::kItemNotFound)
      status = store().add(item, attributes);
    if (status != ks::kSuccess)
      return replyFailure(status, out);
    return replyOk(out);
  }
  if (op == "delete") {
    int32_t status = store().remove(item);
    if (status != ks::kSuccess && status != ks::kItemNotFound)
      return replyFailure(status, out);
    return replyOk(out);
  }
  replyBadRequest(out);
}

}  // namespace vesko::keychain
