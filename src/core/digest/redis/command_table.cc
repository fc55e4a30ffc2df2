#include "core/digest/redis/command_table.h"

#include <cstddef>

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

// Open addressing over a power-of-two table well above the command count, FNV-1a hashed.
constexpr size_t kSlots = 1024;

constexpr uint32_t hashWord(std::string_view w) {
  uint32_t h = 2166136261u;
  for (char c : w) {
    h ^= static_cast<uint8_t>(c);
    h *= 16777619u;
  }
  return h;
}

constexpr std::array<int16_t, kSlots> buildSlots() {
  std::array<int16_t, kSlots> slots{};
  for (auto& s : slots) {
    s = -1;
  }
  for (size_t i = 0; i < kCommands.size(); ++i) {
    size_t at_slot = hashWord(kCommands[i].name) & (kSlots - 1);
    while (slots[at_slot] >= 0) {
      at_slot = (at_slot + 1) & (kSlots - 1);
    }
    slots[at_slot] = static_cast<int16_t>(i);
  }
  return slots;
}

constexpr std::array<int16_t, kSlots> kSlotTable = buildSlots();

}  // namespace

const CommandSpec* lookupCommand(std::string_view word) {
  size_t slot = hashWord(word) & (kSlots - 1);
  while (kSlotTable[slot] >= 0) {
    const CommandSpec& spec = kCommands[static_cast<size_t>(kSlotTable[slot])];
    if (spec.name == word) {
      return &spec;
    }
    slot = (slot + 1) & (kSlots - 1);
  }
  return nullptr;
}

std::span<const CommandSpec> allCommands() { return kCommands; }

}  // namespace bm::digest::redis
