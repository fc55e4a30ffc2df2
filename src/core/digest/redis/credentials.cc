#include "core/digest/redis/credentials.h"

#include "core/text/ascii.h"

namespace bm::digest::redis {
namespace {

// MIGRATE's options follow its five fixed arguments.
constexpr size_t kMigrateOptionsFrom = 6;
// HELLO's options follow the protocol version.
constexpr size_t kHelloOptionsFrom = 2;

bool isCredentialParameter(std::string_view p) {
  for (std::string_view c :
       {"requirepass", "masterauth", "masteruser", "primaryauth", "primaryuser"}) {
    if (text::equalFoldAscii(p, c)) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool CredentialScan::nextOfRule(std::string_view w) {
  ++index_;
  switch (rule_) {
    case Rule::kNone:
      return false;
    case Rule::kEvery:
      return true;
    case Rule::kConfig:
      if (index_ == 1) {
        config_set_ = text::equalFoldAscii(w, "set");
        return false;
      }
      if (!config_set_) {
        return false;
      }
      if (index_ % 2 == 0) {  // a parameter name; its value follows
        secrets_left_ = isCredentialParameter(w) ? 1 : 0;
        return false;
      }
      if (secrets_left_ > 0) {
        secrets_left_ = 0;
        return true;
      }
      return false;
    case Rule::kMigrate:
      if (index_ < kMigrateOptionsFrom || stopped_) {
        return false;
      }
      if (secrets_left_ > 0) {
        --secrets_left_;
        return true;
      }
      if (text::equalFoldAscii(w, "auth")) {
        secrets_left_ = 1;
      } else if (text::equalFoldAscii(w, "auth2")) {
        secrets_left_ = 2;
      } else if (text::equalFoldAscii(w, "keys")) {
        stopped_ = true;
      }
      return false;
    case Rule::kHello:
      if (index_ < kHelloOptionsFrom) {
        return false;
      }
      if (secrets_left_ > 0) {
        --secrets_left_;
        return true;
      }
      if (skip_left_ > 0) {
        --skip_left_;
        return false;
      }
      if (text::equalFoldAscii(w, "auth")) {
        secrets_left_ = 2;
      } else if (text::equalFoldAscii(w, "setname")) {
        skip_left_ = 1;
      }
      return false;
  }
  return false;
}

}  // namespace bm::digest::redis
