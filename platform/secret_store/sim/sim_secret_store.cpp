// The scenario's item store: the items of the "keychain" world section, with
// a status that a test can force per operation. Every operation and the
// store after it go to the journal.
#include "platform/secret_store/sim/sim_secret_store.h"

#include <string.h>

#include <vector>

#include "platform/common/strings.h"
#include "platform/common/utf8.h"
#include "platform/sim/runtime.h"

namespace vesko::platform {
namespace {

struct Item {
  std::string service, account, accessGroup;
  bool synchronizable = true;
  std::optional<std::string> data;  // nullopt: an item without data
  std::string accessible;
};

std::string accessibleName(Accessibility a) {
  switch (a) {
    case Accessibility::kAfterFirstUnlock:
      return "afterFirstUnlock";
  }
  return "";
}

nlohmann::json queryJson(const ItemQuery& q) {
  return {{"service", q.service},
          {"account", q.account},
          {"accessGroup", q.accessGroup},
          {"synchronizable", q.synchronizable},
          {"dataProtectionKeychain", q.dataProtectionKeychain}};
}

// Bytes that are not UTF-8 text go to the journal and come from the world as hex.
std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 0xF];
  }
  return out;
}

std::optional<std::string> unhex(const std::string& text) {
  if (text.size() % 2)
    return std::nullopt;
  std::string out;
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = strings::hexDigit(text[i]), lo = strings::hexDigit(text[i + 1]);
    if (hi < 0 || lo < 0)
      return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

class SimSecretStore final : public SecretStore {
 public:
  SimSecretStore(const nlohmann::json& world, bool journal) : journal_(journal) {
    if (!world.is_object())
      return;
    if (auto it = world.find("items"); it != world.end() && it->is_array()) {
      for (const auto& w : *it) {
        if (!w.is_object())
          continue;
        Item item;
        item.service = w.value("service", "");
        item.account = w.value("account", "");
        item.accessGroup = w.value("accessGroup", "");
        item.synchronizable = w.value("synchronizable", true);
        item.accessible = w.value("accessible", "afterFirstUnlock");
        if (w.contains("dataHex") && w["dataHex"].is_string())
          item.data = unhex(w["dataHex"].get<std::string>());
        else if (w.contains("value") && w["value"].is_string())
          item.data = w["value"].get<std::string>();
        items_.push_back(std::move(item));
      }
    }
    if (auto it = world.find("status"); it != world.end() && it->is_object()) {
      for (auto& [op, status] : it->items())
        if (status.is_number_integer())
          forced_[op] = status.get<int32_t>();
    }
  }

  ~SimSecretStore() override {
    for (auto& item : items_)
      if (item.data && !item.data->empty())
        ::explicit_bzero(item.data->data(), item.data->size());
  }

  int32_t copyMatching(const ItemQuery& q, std::optional<SecretBytes>& data) override {
    int32_t status = forced("copyMatching");
    if (status == 0) {
      auto it = find(q);
      if (it == items_.end()) {
        status = keychain_status::kItemNotFound;
      } else if (it->data) {
        data.emplace(*it->data);
      }
    }
    record("copy-matching", q, nullptr, status);
    return status;
  }

  int32_t update(const ItemQuery& q, const WriteAttributes& a) override {
    int32_t status = forced("update");
    if (status == 0) {
      status = keychain_status::kItemNotFound;
      for (auto& item : items_) {
        if (!matches(item, q))
          continue;
        setData(item, a);
        status = 0;
      }
    }
    record("update", q, &a, status);
    return status;
  }

  int32_t add(const ItemQuery& q, const WriteAttributes& a) override {
    int32_t status = forced("add");
    if (status == 0) {
      if (find(q) != items_.end()) {
        status = keychain_status::kDuplicateItem;
      } else {
        Item item;
        item.service = q.service;
        item.account = q.account;
        item.accessGroup = q.accessGroup;
        item.synchronizable = q.synchronizable;
        setData(item, a);
        items_.push_back(std::move(item));
      }
    }
    record("add", q, &a, status);
    return status;
  }

  int32_t remove(const ItemQuery& q) override {
    int32_t status = forced("delete");
    if (status == 0) {
      size_t before = items_.size();
      std::erase_if(items_, [&](const Item& item) { return matches(item, q); });
      if (items_.size() == before)
        status = keychain_status::kItemNotFound;
    }
    record("delete", q, nullptr, status);
    return status;
  }

 private:
  static bool matches(const Item& item, const ItemQuery& q) {
    return item.service == q.service && item.account == q.account &&
           item.accessGroup == q.accessGroup && item.synchronizable == q.synchronizable;
  }
  std::vector<Item>::iterator find(const ItemQuery& q) {
    return std::find_if(items_.begin(), items_.end(),
                        [&](const Item& item) { return matches(item, q); });
  }
  static void setData(Item& item, const WriteAttributes& a) {
    if (item.data && !item.data->empty())
      ::explicit_bzero(item.data->data(), item.data->size());
    item.data = std::string(a.value);
    item.accessible = accessibleName(a.accessible);
  }
  int32_t forced(const std::string& op) const {
    auto it = forced_.find(op);
    return it == forced_.end() ? 0 : it->second;
  }

  void record(const char* op, const ItemQuery& q, const WriteAttributes* a, int32_t status) {
    if (!journal_)
      return;
    auto& rt = sim::Runtime::get();
    nlohmann::json entry = {{"query", queryJson(q)}, {"status", status}};
    // The value itself stays out of the operation; the store below shows it.
    if (a)
      entry["attributes"] = {{"valueBytes", a->value.size()},
                             {"accessible", accessibleName(a->accessible)}};
    rt.journal("keychain", op, entry);
    nlohmann::json items = nlohmann::json::array();
    for (const auto& item : items_) {
      nlohmann::json j = {{"service", item.service},
                          {"account", item.account},
                          {"accessGroup", item.accessGroup},
                          {"synchronizable", item.synchronizable},
                          {"accessible", item.accessible}};
      if (!item.data)
        j["value"] = nullptr;
      else if (utf8::isValid(*item.data))
        j["value"] = *item.data;
      else
        j["dataHex"] = hex(*item.data);
      items.push_back(std::move(j));
    }
    rt.journal("keychain", "store", {{"items", std::move(items)}});
  }

  bool journal_;
  std::vector<Item> items_;
  std::map<std::string, int32_t> forced_;
};

}  // namespace

std::unique_ptr<SecretStore> newSimSecretStore(const nlohmann::json& world, bool journal) {
  return std::make_unique<SimSecretStore>(world, journal);
}

SecretStore& secretStore() {
  static SecretStore* store =
      newSimSecretStore(sim::Runtime::get().world("keychain"), true).release();
  return *store;
}

}  // namespace vesko::platform
