// The built-in Redis command table: for each known command word (lower case) its subcommands, the
// range of its argument count and the positions of the arguments its digest keeps. Built at
// compile time from the rows in command_table.cc, with a perfect hash of the command words;
// lookups never allocate. Read-only; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace bm::digest::redis {

inline constexpr uint32_t kNoLimit = 4294967295u;

// The argument positions a digest keeps: every argument, none, or up to four ascending positions.
struct Positions {
  enum Kind : uint8_t { kNone, kAll, kList };
  Kind kind = kNone;
  uint8_t count = 0;
  std::array<uint8_t, 4> at{};
};

struct CommandSpec {
  std::string_view name;
  // Subcommands (lower case). `has_subcommands` false: the command takes none.
  // `optional_subcommand`: the set holds the empty word, so a first argument outside it is an
  // ordinary argument.
  bool has_subcommands = false;
  bool optional_subcommand = false;
  uint8_t subcommand_count = 0;
  std::array<std::string_view, 5> subcommands{};
  uint32_t min_args = 0;
  uint32_t max_args = 0;
  Positions positions;
};

// The entry of a command word, or null. The word is matched exactly (callers lower-case it).
const CommandSpec* lookupCommand(std::string_view word);
// The same for a word in any ASCII letter case: "GET", "Get" and "get" find get.
const CommandSpec* lookupCommandFolding(std::string_view word);

// Every entry, in table order (for tests and tooling).
std::span<const CommandSpec> allCommands();

}  // namespace bm::digest::redis
