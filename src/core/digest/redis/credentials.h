// The one credential rule of Redis commands: which words of a command carry a password or a user
// name, so that neither an event's text nor a digest ever holds one. The words are those of
// Words (verb first); the rule sees them one at a time, in order:
//   AUTH [user] password                  every argument;
//   CONFIG SET name value [name value...] the value of requirepass, masterauth, masteruser,
//                                         primaryauth and primaryuser;
//   MIGRATE host port key db timeout ...  the word after AUTH, the two after AUTH2, up to KEYS;
//   HELLO protover [AUTH user pw] [SETNAME name]  the two after AUTH.
//
// Pure, no allocation; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace bm::digest::redis {

// Whether a command of this verb (lower case, as the command table names it) can carry one.
// Inline: the decoder asks it for every command.
inline bool mayCarryCredentials(std::string_view verb) {
  return verb == "auth" || verb == "config" || verb == "migrate" || verb == "hello";
}

class CredentialScan {
 public:
  // `verb` in lower case, as the command table names it.
  explicit CredentialScan(std::string_view verb)
      : rule_(verb == "auth"      ? Rule::kEvery
              : verb == "config"  ? Rule::kConfig
              : verb == "migrate" ? Rule::kMigrate
              : verb == "hello"   ? Rule::kHello
                                  : Rule::kNone) {}

  // Takes the next word after the verb (the first call the second word of the command) and
  // answers whether it is a credential. Inline for the usual command, which carries none.
  bool next(std::string_view word) { return rule_ != Rule::kNone && nextOfRule(word); }

 private:
  bool nextOfRule(std::string_view word);

  enum class Rule : uint8_t { kNone, kEvery, kConfig, kMigrate, kHello };
  Rule rule_;
  size_t index_ = 0;  // of the word last taken; the verb is word 0
  int secrets_left_ = 0;
  int skip_left_ = 0;
  bool config_set_ = false;
  bool stopped_ = false;
};

}  // namespace bm::digest::redis
