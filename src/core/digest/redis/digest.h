// The Redis digest: turns one command (its command word and its arguments) into a verb and a
// digest text that keeps the command, its subcommand and the arguments that name things, and
// replaces values by '?'. The query identifier is IDFromString of the digest text, so the text is
// built byte for byte by the rules below; a command outside the built-in table has no digest.
//
// Digest keeps no state and may run on any number of threads at once. It reads DigestFlags once
// per call and the collapsible-prefix map that ProcessCollapsibleSubpartPrefixes built at start-up
// (before any decoder runs). The verb it answers is a view of static storage.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bm::digest::redis {

// Digests command word `command` with arguments `args` into `digest` (cleared first; its capacity
// is reused) and answers the verb: the command's first word in lower case, or empty when the
// command has no digest (then `digest` is left empty). No allocation beyond growing `digest`.
std::string_view Digest(std::string_view command, std::span<const std::string_view> args,
                        std::string& digest);
std::string_view Digest(std::string_view command, std::span<const std::string> args,
                        std::string& digest);

// As Digest, with an explicit flags word in place of DigestFlags.
std::string_view digestWithFlags(std::string_view command, std::span<const std::string_view> args,
                                 uint32_t flags, std::string& digest);
std::string_view digestWithFlags(std::string_view command, std::span<const std::string> args,
                                 uint32_t flags, std::string& digest);

// The verb and digest as owned texts (allocates; for callers off the capture path).
struct DigestResult {
  std::string verb;
  std::string digest;
  bool operator==(const DigestResult&) const = default;
};
DigestResult Digest(std::string_view command, std::span<const std::string_view> args);

// Builds the collapsible-prefix map from the prefixes stored by digest::SetCollapsibleIdPrefix.
// Called once on the main flow after the options are read, before capture starts. Prefixes act
// only in the word scan of the hexterminator mode.
void ProcessCollapsibleSubpartPrefixes();

}  // namespace bm::digest::redis
