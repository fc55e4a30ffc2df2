#include "core/digest/redis/command_table.h"

#include <algorithm>
#include <cstddef>

#include "core/text/ascii.h"

namespace bm::digest::redis {
namespace {

constexpr Positions kNone{};
constexpr Positions kAll{Positions::kAll, 0, {}};

constexpr Positions at(uint8_t a) { return {Positions::kList, 1, {a, 0, 0, 0}}; }
constexpr Positions at(uint8_t a, uint8_t b) { return {Positions::kList, 2, {a, b, 0, 0}}; }
constexpr Positions at(uint8_t a, uint8_t b, uint8_t c) {
  return {Positions::kList, 3, {a, b, c, 0}};
}
constexpr Positions at(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return {Positions::kList, 4, {a, b, c, d}};
}

// Commands without subcommands, grouped by equal values; the words are separated by blanks.
struct PlainRow {
  Positions positions;
  uint32_t min_args;
  uint32_t max_args;
  std::string_view commands;
};

constexpr PlainRow kPlainRows[] = {
    {kNone, 0, 0,
     "bgrewriteaof bgsave dbsize discard exec flushall flushdb lastsave monitor multi ping quit "
     "randomkey role save time unwatch"},
    {kNone, 0, kNoLimit, "punsubscribe sync"},
    {kNone, 1, 1, "auth echo keys select"},
    {kNone, 1, kNoLimit, "psubscribe"},
    {kNone, 2, kNoLimit, "eval"},
    {kAll, 0, 1, "info shutdown"},
    {kAll, 1, 1,
     "decr dump exists get hgetall hkeys hlen hvals incr llen lpop persist pttl rpop scard "
     "smembers spop strlen ttl type zcard"},
    {kAll, 2, 2, "hexists hget move rename renamenx rpoplpush slaveof"},
    {kAll, 2, 4, "bitpos"},
    {kAll, 3, 3, "brpoplpush hincrbyfloat"},
    {kAll, 5, 7, "migrate"},
    {at(0), 1, 2, "slowlog srandmember"},
    {at(0), 1, 3, "bitcount"},
    {at(0), 1, kNoLimit, "sort"},
    {at(0), 2, 2,
     "append decrby expire expireat getbit getset incrby incrbyfloat lindex lpushx pexpire "
     "pexpireat publish rpushx setnx sismember zrank zrevrank zscore"},
    {at(0), 2, kNoLimit, "evalsha lpush pfadd rpush sadd srem zrem"},
    {at(0), 3, 3,
     "getrange lrange lrem lset ltrim psetex restore setbit setex setrange substr zcount zincrby "
     "zlexcount zremrangebylex zremrangebyrank zremrangebyscore"},
    {at(0), 3, kNoLimit, "zadd"},
    {at(0, 1), 3, 3, "hincrby hset hsetnx smove"},
    {at(0, 1, 2), 0, kNoLimit, "unsubscribe"},
    {at(0, 1, 2), 1, kNoLimit, "del mget pfcount sdiff sinter subscribe sunion watch"},
    {at(0, 1, 2), 2, kNoLimit, "blpop brpop hdel hmget pfmerge"},
    {at(0, 1, 2), 4, 4, "linsert"},
    {at(0, 1, 2, 3), 2, kNoLimit, "sdiffstore sinterstore sunionstore"},
    {at(0, 1, 2, 3), 3, kNoLimit, "bitop"},
    {at(0, 1, 3, 5), 3, kNoLimit, "hmset"},
    {at(0, 2, 3), 3, kNoLimit, "zinterstore zunionstore"},
    {at(0, 2, 4), 2, 5, "set"},
    {at(0, 2, 4), 2, 6, "hscan sscan zscan"},
    {at(0, 2, 4), 2, kNoLimit, "mset msetnx"},
    {at(0, 3), 3, 4, "zrange zrevrange"},
    {at(0, 3), 3, 6, "zrangebylex zrevrangebylex"},
    {at(0, 3, 4), 3, 7, "zrangebyscore zrevrangebyscore"},
    {at(1, 3), 1, 5, "scan"},
};

// Commands with subcommands. Counts and positions apply to the arguments after a matched
// subcommand (or after the command word when the subcommand is optional).
struct SubcommandRow {
  std::string_view command;
  std::string_view subcommands;
  bool optional;  // the set also holds the empty word
  uint32_t min_args;
  uint32_t max_args;
  Positions positions;
};

constexpr SubcommandRow kSubcommandRows[] = {
    {"client", "getname kill list pause setname", false, 0, kNoLimit, at(0)},
    {"cluster", "slots", false, 0, 0, kNone},
    {"command", "count getkeys info", true, 0, kNoLimit, kNone},
    {"config", "get resetstat rewrite set", false, 0, kNoLimit, at(0)},
    {"debug", "object segfault", false, 0, 1, kAll},
    {"object", "encoding idletime refcount", false, 1, 1, kAll},
    {"pubsub", "channels numpat numsub", false, 0, kNoLimit, kNone},
    {"script", "exists flush kill load", false, 0, kNoLimit, at(0)},
};

template <class F>
constexpr void forEachWord(std::string_view list, F&& f) {
  size_t i = 0;
  while (i < list.size()) {
    size_t j = list.find(' ', i);
    if (j == std::string_view::npos) {
      j = list.size();
    }
    if (j > i) {
      f(list.substr(i, j - i));
    }
    i = j + 1;
  }
}

constexpr size_t countCommands() {
  size_t n = 0;
  for (const PlainRow& row : kPlainRows) {
    forEachWord(row.commands, [&](std::string_view) { ++n; });
  }
  return n + std::size(kSubcommandRows);
}

constexpr size_t kCommandCount = countCommands();
static_assert(kCommandCount == 154);

constexpr std::array<CommandSpec, kCommandCount> buildCommands() {
  std::array<CommandSpec, kCommandCount> out{};
  size_t n = 0;
  for (const PlainRow& row : kPlainRows) {
    forEachWord(row.commands, [&](std::string_view word) {
      CommandSpec& s = out[n++];
      s.name = word;
      s.min_args = row.min_args;
      s.max_args = row.max_args;
      s.positions = row.positions;
    });
  }
  for (const SubcommandRow& row : kSubcommandRows) {
    CommandSpec& s = out[n++];
    s.name = row.command;
    s.has_subcommands = true;
    s.optional_subcommand = row.optional;
    forEachWord(row.subcommands,
                [&](std::string_view word) { s.subcommands[s.subcommand_count++] = word; });
    s.min_args = row.min_args;
    s.max_args = row.max_args;
    s.positions = row.positions;
  }
  return out;
}

constexpr std::array<CommandSpec, kCommandCount> kCommands = buildCommands();

// A perfect hash of the command words: a word's key is its bytes lower-cased and packed into two
// 64-bit words, and its slot the top bits of the key's product with a multiplier that the
// compiler searched for, the first under which no two commands share a slot. A lookup is then one
// packing, one multiplication and one comparison of the key with the slot's entry.
constexpr size_t kMaxName = 16;
constexpr unsigned kSlotBits = 12;
constexpr size_t kSlots = size_t{1} << kSlotBits;
constexpr uint8_t kEmpty = 0xff;
static_assert(kCommandCount < kEmpty);

struct Key {
  uint64_t lo = 0;
  uint64_t hi = 0;
  bool operator==(const Key&) const = default;
};

// The key of a word of at most kMaxName bytes, ASCII capitals lower-cased.
constexpr uint64_t loweredByte(char c) {
  return static_cast<uint64_t>(static_cast<uint8_t>(text::toLowerAscii(c)));
}
constexpr Key keyOf(std::string_view w) {
  Key k;
  const size_t in_lo = std::min<size_t>(w.size(), 8);
  for (size_t i = 0; i < in_lo; ++i) {
    k.lo |= loweredByte(w[i]) << (8 * i);
  }
  for (size_t i = 8; i < w.size(); ++i) {
    k.hi |= loweredByte(w[i]) << (8 * (i - 8));
  }
  return k;
}

constexpr size_t slotOf(const Key& k, uint64_t multiplier) {
  return static_cast<size_t>(((k.lo ^ (k.hi * 0x9e3779b97f4a7c15u)) * multiplier) >>
                             (64 - kSlotBits));
}

struct Names {
  std::array<Key, kCommandCount> keys{};
  size_t longest = 0;
};

constexpr Names buildNames() {
  Names n;
  for (size_t i = 0; i < kCommands.size(); ++i) {
    n.keys[i] = keyOf(kCommands[i].name);
    n.longest = std::max(n.longest, kCommands[i].name.size());
  }
  return n;
}

constexpr Names kNames = buildNames();
static_assert(kNames.longest <= kMaxName);

struct PerfectHash {
  uint64_t multiplier = 0;
  std::array<uint8_t, kSlots> slots{};
};

constexpr PerfectHash buildPerfectHash() {
  PerfectHash h;
  // Odd multipliers from a fixed sequence; a few dozen tries find one for 154 words in 4096 slots.
  uint64_t m = 0x2545f4914f6cdd1du;
  for (int attempt = 0; attempt < 10000; ++attempt, m += 0x9e3779b97f4a7c16u) {
    h.multiplier = m | 1;
    h.slots.fill(kEmpty);
    bool clash = false;
    for (size_t i = 0; i < kCommands.size() && !clash; ++i) {
      uint8_t& slot = h.slots[slotOf(kNames.keys[i], h.multiplier)];
      clash = slot != kEmpty;
      slot = static_cast<uint8_t>(i);
    }
    if (!clash) {
      return h;
    }
  }
  h.multiplier = 0;
  return h;
}

constexpr PerfectHash kHash = buildPerfectHash();
static_assert(kHash.multiplier != 0, "no multiplier keeps the command words apart");

}  // namespace

const CommandSpec* lookupCommandFolding(std::string_view word) {
  if (word.size() > kMaxName) {
    return nullptr;
  }
  const Key k = keyOf(word);
  const uint8_t i = kHash.slots[slotOf(k, kHash.multiplier)];
  // The length check keeps out a word that a NUL byte pads to a command's key.
  if (i == kEmpty || kNames.keys[i] != k || kCommands[i].name.size() != word.size()) {
    return nullptr;
  }
  return &kCommands[i];
}

const CommandSpec* lookupCommand(std::string_view word) {
  const CommandSpec* spec = lookupCommandFolding(word);
  return spec != nullptr && spec->name == word ? spec : nullptr;
}

std::span<const CommandSpec> allCommands() { return kCommands; }

}  // namespace bm::digest::redis
