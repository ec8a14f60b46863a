// The keychain's item store: one generic-password item per query, answered
// with the keychain's own status numbers so that every backend reports the
// same outcomes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vesko::platform {

// Statuses the keychain program relies on or reports.
namespace keychain_status {
constexpr int32_t kSuccess = 0;
constexpr int32_t kParam = -50;                     // the store cannot represent the query
constexpr int32_t kNotAvailable = -25291;           // no keychain to talk to
constexpr int32_t kDuplicateItem = -25299;          // add: the item already exists
constexpr int32_t kItemNotFound = -25300;           // no item matches
constexpr int32_t kInteractionNotAllowed = -25308;  // locked; unlocking would need the user
constexpr int32_t kInternal = -26276;               // the store failed in another way
constexpr int32_t kMissingEntitlement = -34018;
}  // namespace keychain_status

// Bytes that held a secret; wiped when destroyed or reassigned.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::string_view bytes) : s_(bytes) {}
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& other) noexcept : s_(std::move(other.s_)) { other.wipe(); }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      wipe();
      s_ = std::move(other.s_);
      other.wipe();
    }
    return *this;
  }
  ~SecretBytes() { wipe(); }

  // Grows only through reserve, so the text never moves to a new buffer.
  void reserve(size_t n) { s_.reserve(n); }
  void assign(std::string_view bytes);
  std::string_view view() const { return s_; }
  size_t size() const { return s_.size(); }
  void wipe();

 private:
  std::string s_;
};

// The identity of an item and the attributes a query carries.
struct ItemQuery {
  std::string_view service;
  std::string_view account;
  std::string_view accessGroup;
  bool synchronizable = true;
  bool dataProtectionKeychain = true;
};

enum class Accessibility { kAfterFirstUnlock };

struct WriteAttributes {
  std::string_view value;  // the item's data; owned by the caller
  Accessibility accessible = Accessibility::kAfterFirstUnlock;
};

// Owned by the platform; lives until the process exits. Calls are
// synchronous and never prompt the user.
class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // The data of the one matching item. Status 0 with no data when the item
  // exists but has none; kItemNotFound when nothing matches.
  virtual int32_t copyMatching(const ItemQuery& query, std::optional<SecretBytes>& data) = 0;
  // Sets the data and accessibility of every matching item; kItemNotFound
  // when nothing matches.
  virtual int32_t update(const ItemQuery& query, const WriteAttributes& attributes) = 0;
  // Creates the item; kDuplicateItem when it exists.
  virtual int32_t add(const ItemQuery& query, const WriteAttributes& attributes) = 0;
  // Deletes every matching item; kItemNotFound when nothing matches.
  virtual int32_t remove(const ItemQuery& query) = 0;
};

// Created on first use, so a program that never asks never connects.
SecretStore& secretStore();

}  // namespace vesko::platform
