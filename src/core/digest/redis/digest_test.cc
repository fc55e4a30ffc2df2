#include "core/digest/redis/digest.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/digest/digest.h"
#include "core/digest/redis/command_table.h"
#include "core/digest/redis/flags.h"
#include "core/ident/ident.h"
#include "core/text/ascii.h"

namespace bm::digest::redis {
namespace {

struct Command {
  std::string word;
  std::vector<std::string> args;
};

std::string digestOf(const Command& c, uint32_t flags, std::string* verb = nullptr) {
  std::string out = "stale";
  std::string_view v = digestWithFlags(c.word, std::span<const std::string>(c.args), flags, out);
  if (verb != nullptr) {
    *verb = std::string(v);
  }
  if (v.empty()) {
    EXPECT_EQ(out, "");
    return "(none)";
  }
  return out;
}

// Whether the command can also be sent as one inline line (no argument that is empty or holds a
// blank), which reaches Digest as a single command word.
bool inlineable(const Command& c) {
  for (const std::string& a : c.args) {
    if (a.empty() || a.find(' ') != std::string::npos) {
      return false;
    }
  }
  return true;
}

Command inlined(const Command& c) {
  Command out{c.word, {}};
  for (const std::string& a : c.args) {
    out.word += " " + a;
  }
  return out;
}

class DigestTest : public ::testing::Test {
 protected:
  void SetUp() override { clearPrefixes(); }
  void TearDown() override { clearPrefixes(); }
  static void clearPrefixes() {
    SetCollapsibleIdPrefix({});
    ProcessCollapsibleSubpartPrefixes();
  }
};

// Every command in all three modes; each one is also checked as an inline line where it can be
// written as one, which must digest the same.
TEST_F(DigestTest, WorkedExamples) {
  struct Case {
    Command cmd;
    std::string aggressive, hexterminator, cmdonly;
  };
  const std::vector<Case> cases = {
      {{"PING", {}}, "ping", "ping", "ping"},
      {{"PING", {"hello"}}, "ping invalidargcount", "ping invalidargcount", "ping invalidargcount"},
      {{"GET", {}}, "get invalidargcount", "get invalidargcount", "get invalidargcount"},
      {{"GET", {"user:1000"}}, "get user:?", "get user:?", "get ?"},
      {{"get", {"Foo"}}, "get foo", "get foo", "get ?"},
      {{"GET", {"hello world"}}, "get hello?", "get hello world", "get ?"},
      {{"GET", {"abc123def"}}, "get abc?", "get abc?", "get ?"},
      {{"GET", {"123"}}, "get ?", "get ?", "get ?"},
      {{"SET", {"user:42:name", "Alice", "EX", "3600"}},
       "set user:? ? ex ?",
       "set user:?:name ? ex ?",
       "set ?"},
      {{"SET", {"k", "v", "EX", "10", "NX"}}, "set k ? ex ? nx", "set k ? ex ? nx", "set ?"},
      {{"DEL", {"a", "b", "c", "d", "e"}}, "del a b c ?", "del a b c ?", "del ?"},
      {{"MGET", {"k1", "k2", "k3", "k4"}}, "mget k? k? k? ?", "mget k? k? k? ?", "mget ?"},
      {{"HMSET", {"h", "f1", "v1", "f2", "v2", "f3", "v3", "f4", "v4"}},
       "hmset h f? ? f? ? f? ?",
       "hmset h f? ? f? ? f? ?",
       "hmset ?"},
      {{"HSET", {"Users:42", "Name", "x"}}, "hset users:? name ?", "hset users:? name ?", "hset ?"},
      {{"ZRANGE", {"z", "0", "10"}}, "zrange z ?", "zrange z ?", "zrange ?"},
      {{"ZRANGE", {"z", "0", "10", "WITHSCORES"}},
       "zrange z ? ? withscores",
       "zrange z ? ? withscores",
       "zrange ?"},
      {{"SCAN", {"0", "MATCH", "user:*", "COUNT", "100"}},
       "scan ? match ? count ?",
       "scan ? match ? count ?",
       "scan ?"},
      {{"LRANGE", {"list:1", "0", "-1"}}, "lrange list:? ?", "lrange list:? ?", "lrange ?"},
      {{"MIGRATE", {"10.0.0.1", "6379", "key:1", "0", "5000"}},
       "migrate ? ? key:? ?",
       "migrate ?.?.?.? ? key:? ?",
       "migrate ?"},
      {{"AUTH", {"s3cret"}}, "auth ?", "auth ?", "auth ?"},
      {{"CLIENT", {}}, "client", "client", "client"},
      {{"CLIENT", {"LIST"}}, "client list", "client list", "client list"},
      {{"CLIENT", {"SETNAME", "worker7"}},
       "client setname worker?",
       "client setname worker?",
       "client setname ?"},
      {{"CLIENT", {"BOGUS"}}, "client unknown", "client unknown", "client unknown"},
      {{"COMMAND", {"DOCS", "get"}}, "command ?", "command ?", "command ?"},
      {{"CONFIG", {"GET", "maxmemory"}},
       "config get maxmemory",
       "config get maxmemory",
       "config get ?"},
      {{"SCRIPT", {"LOAD", "return 1"}},
       "script load return?",
       "script load return ?",
       "script load ?"},
      {{"OBJECT", {"ENCODING", "user:7"}},
       "object encoding user:?",
       "object encoding user:?",
       "object encoding ?"},
      {{"FOO", {"x"}}, "(none)", "(none)", "(none)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd.word + " with " + std::to_string(c.cmd.args.size()) + " arguments");
    std::string verb;
    EXPECT_EQ(digestOf(c.cmd, kAggressive, &verb), c.aggressive);
    EXPECT_EQ(digestOf(c.cmd, kHexTerminator), c.hexterminator);
    EXPECT_EQ(digestOf(c.cmd, kCmdOnly), c.cmdonly);
    if (c.aggressive != "(none)") {
      std::string first = c.aggressive.substr(0, c.aggressive.find(' '));
      EXPECT_EQ(verb, first);
    }
    if (inlineable(c.cmd)) {
      SCOPED_TRACE("inline");
      const Command line = inlined(c.cmd);
      EXPECT_EQ(digestOf(line, kAggressive), c.aggressive);
      EXPECT_EQ(digestOf(line, kHexTerminator), c.hexterminator);
      EXPECT_EQ(digestOf(line, kCmdOnly), c.cmdonly);
    }
  }
}

TEST_F(DigestTest, WordRules) {
  struct Case {
    std::string arg;
    std::string aggressive, word_scan, word_scan_with_prefixes;
  };
  const std::vector<Case> cases = {
      {"deadbeef", "deadbeef", "deadbeef", "deadbeef"},
      {"user:deadbeef", "user:?", "user:?", "user:?"},
      {"user:face", "user:?", "user:?", "user:?"},
      {"user:name", "user:?", "user:name", "user:name"},
      {"x:username", "x:?", "x:username", "x:user?"},
      {"x:user77", "x:?", "x:user?", "x:user?"},
      {"userbeef12", "userbeef?", "user?", "user?"},
      {"v2beta", "v?", "v?", "v?"},
      {"order:2023-01-05", "order:?", "order:?-?-?", "order:?-?-?"},
      {"cartid", "cartid", "cartid", "cart?"},
      {"cart:1", "cart:?", "cart:?", "cart?"},
      {"keyfoo bar", "keyfoo?", "keyfoo bar", "key?"},
      // Cases that follow from the rules.
      {"   ", "?", "", ""},
      {"\xC2\xA0"
       "abc",
       "\xC2?", "abc", "abc"},
      {"caf\xC3\xA9", "caf\xC3?", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"CART", "cart", "cart", "cart"},
      {"Cart:1", "cart:?", "cart:?", "cart?"},
  };
  auto digestWord = [](const std::string& arg, uint32_t flags) {
    std::vector<std::string> args = {arg};
    std::string out;
    EXPECT_EQ(digestWithFlags("GET", std::span<const std::string>(args), flags, out), "get");
    EXPECT_TRUE(out.starts_with("get ")) << out;
    return out.substr(4);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(digestWord(c.arg, kAggressive), c.aggressive);
    EXPECT_EQ(digestWord(c.arg, kHexTerminator), c.word_scan);
  }
  SetCollapsibleIdPrefix({"cart", ":user", "key"});
  ProcessCollapsibleSubpartPrefixes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg + " with prefixes");
    EXPECT_EQ(digestWord(c.arg, kAggressive), c.aggressive);  // prefixes are inert here
    EXPECT_EQ(digestWord(c.arg, kHexTerminator), c.word_scan_with_prefixes);
  }
}

TEST_F(DigestTest, CollapsiblePrefixEntries) {
  struct Case {
    std::vector<std::string> prefixes;
    std::string arg;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{":"}, "a:b:c", "a:?"},          // a lone punctuation byte: every word after it
      {{"USER"}, "username", "user?"},  // entries are lower-cased
      {{"\xE2\x84\xAA"
        "ey"},
       "keyx",
       "key?"},  // the Kelvin sign lowers to k
      {{"\xC4\xB0"
        "d"},
       "idfoo",
       "id?"},  // so does capital I with dot above, to i
      {{":\xC4\xB0"
        "D"},
       "x:idfoo",
       "x:id?"},
      {{"\xFFuser"}, "\xFFuser", "\xFFuser"},  // an invalid byte never matches
      {{"temp_"}, "temp_1", "temp_?"},         // a non-word byte inside never matches
      {{"", "ca", "cart"}, "cartid", "ca?"},   // configuration order; empty entries skipped
      {{"user"}, "user", "user"},              // exact word at the end: no '?'
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    SetCollapsibleIdPrefix(c.prefixes);
    ProcessCollapsibleSubpartPrefixes();
    std::vector<std::string> args = {c.arg};
    std::string out;
    digestWithFlags("get", std::span<const std::string>(args), kHexTerminator, out);
    EXPECT_EQ(out, "get " + c.want);
  }
}

// The table predates several current server features; these are what it answers for them.
TEST_F(DigestTest, TableFidelity) {
  struct Case {
    Command cmd;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"EXISTS", {"a", "b"}}, "exists invalidargcount"},
      {{"SET", {"k", "v", "EX", "10", "NX", "GET"}}, "set invalidargcount"},
      {{"SPOP", {"k", "3"}}, "spop invalidargcount"},
      {{"INFO", {"a", "b"}}, "info invalidargcount"},
      {{"INFO", {}}, "info"},
      {{"CLIENT", {"ID"}}, "client unknown"},
      {{"CLIENT", {"INFO"}}, "client unknown"},
      {{"CLIENT", {"TRACKING", "on"}}, "client unknown"},
      {{"CLIENT", {"NO-EVICT", "on"}}, "client unknown"},
      {{"CLUSTER", {"NODES"}}, "cluster unknown"},
      {{"CLUSTER", {}}, "cluster"},
      {{"CLUSTER", {"SLOTS"}}, "cluster slots"},
      {{"OBJECT", {}}, "object"},
      {{"OBJECT", {"ENCODING"}}, "object encoding invalidargcount"},
      {{"COMMAND", {}}, "command"},
      {{"COMMAND", {"COUNT"}}, "command count"},
      {{"COMMAND", {" Count "}}, "command count"},
      {{"COMMAND", {""}}, "command "},
      {{"COMMAND", {"  "}}, "command "},
      {{"MGET", {"1", "2", "3", "4"}}, "mget ?"},
      {{"HSET", {"h", "1", "2"}}, "hset h ?"},
      {{"SLAVEOF", {"10.0.0.1", "6379"}}, "slaveof ?"},
      {{"GET", {""}}, "get \"\""},
      {{"SET", {"", ""}}, "set \"\" ?"},
      {{"", {"get", "k"}}, "get k"},
      {{"", {"GET", "k"}}, "(none)"},  // a first word taken from the arguments is not lowered
      {{"", {}}, "(none)"},
      {{"   ", {}}, "(none)"},
      {{"GET\tkey", {}}, "(none)"},  // only blanks split a command word
      {{"get\xC2\xA0 key", {}}, "get key"},
      {{"  GET   key  ", {}}, "get key"},
      {{"GET a", {"b"}}, "get invalidargcount"},
      {{"HELLO", {"3"}}, "(none)"},
      {{"UNLINK", {"k"}}, "(none)"},
      {{"ZPOPMIN", {"z"}}, "(none)"},
      {{"XADD", {"s", "*", "f", "v"}}, "(none)"},
      {{"GEOADD", {"g", "1", "2", "m"}}, "(none)"},
      {{"LMOVE", {"a", "b", "LEFT", "RIGHT"}}, "(none)"},
      {{"ACL", {"LIST"}}, "(none)"},
      {{"GETDEL", {"k"}}, "(none)"},
      {{"GETEX", {"k"}}, "(none)"},
      {{"REPLICAOF", {"h", "1"}}, "(none)"},
      {{"PSYNC", {"?", "-1"}}, "(none)"},
      {{"SHUTDOWN", {"NOSAVE"}}, "shutdown nosave"},
      {{"EVAL", {"return 1", "0"}}, "eval ?"},
      {{"SCRIPT", {"FLUSH"}}, "script flush"},
      {{"ECHO", {"hi"}}, "echo ?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd.word + " " + std::to_string(c.cmd.args.size()));
    EXPECT_EQ(digestOf(c.cmd, kAggressive), c.want);
  }
}

// MIGRATE's AUTH / AUTH2 options carry credentials: their values are masked in every mode, and
// nothing else of the digest changes.
TEST_F(DigestTest, MigrateCredentialsMasked) {
  struct Case {
    Command cmd;
    std::string aggressive, hexterminator;
  };
  const std::vector<Case> cases = {
      {{"MIGRATE", {"h", "6379", "k", "0", "5000", "AUTH", "hunter"}},
       "migrate h ? k ? ? auth ?",
       "migrate h ? k ? ? auth ?"},
      {{"MIGRATE", {"h", "6379", "k", "0", "5000", "auth", "auth"}},
       "migrate h ? k ? ? auth ?",
       "migrate h ? k ? ? auth ?"},
      {{"MIGRATE", {"h", "6379", "k", "0", "5000", "AUTH2", "bob"}},
       "migrate h ? k ? ? auth? ?",
       "migrate h ? k ? ? auth? ?"},
      {{"MIGRATE", {"h", "6379", "", "0", "5000", "AUTH2", "bob", "pw"}},
       "migrate invalidargcount",
       "migrate invalidargcount"},
      {{"MIGRATE", {"h", "6379", "k", "0", "5000", "COPY", "REPLACE"}},
       "migrate h ? k ? ? copy replace",
       "migrate h ? k ? ? copy replace"},
      {{"MIGRATE", {"h", "6379", "auth", "0", "5000", "COPY"}},
       "migrate h ? auth ? ? copy",
       "migrate h ? auth ? ? copy"},
      {{"MIGRATE h 6379 k 0 5000 AUTH hunter", {}},
       "migrate h ? k ? ? auth ?",
       "migrate h ? k ? ? auth ?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd.word + " " + std::to_string(c.cmd.args.size()));
    EXPECT_EQ(digestOf(c.cmd, kAggressive), c.aggressive);
    EXPECT_EQ(digestOf(c.cmd, kHexTerminator), c.hexterminator);
    EXPECT_EQ(digestOf(c.cmd, kCmdOnly),
              c.aggressive == "migrate invalidargcount" ? "migrate invalidargcount" : "migrate ?");
  }
}

// Only bit 4 (which wins) and bit 1 matter; any word without bit 1 is the word scan.
TEST_F(DigestTest, FlagsWordAndGlobalMode) {
  const Command cmd{"SET", {"user:42:name", "Alice", "EX", "3600"}};
  struct Case {
    uint32_t flags;
    std::string want;
  };
  const std::vector<Case> cases = {
      {0, "set user:?:name ? ex ?"},
      {1, "set user:? ? ex ?"},
      {2, "set user:?:name ? ex ?"},
      {3, "set user:? ? ex ?"},
      {4, "set ?"},
      {7, "set ?"},
      {8, "set user:?:name ? ex ?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    EXPECT_EQ(digestOf(cmd, c.flags), c.want);
  }
  // The default word is aggressive; Digest reads the shared word.
  EXPECT_EQ(DigestFlags.load(), kAggressive);
  const std::vector<std::string_view> args = {"user:42:name", "Alice", "EX", "3600"};
  EXPECT_EQ(Digest("SET", args), (DigestResult{"set", "set user:? ? ex ?"}));
  DigestFlags.store(kHexTerminator);
  EXPECT_EQ(Digest("SET", args), (DigestResult{"set", "set user:?:name ? ex ?"}));
  DigestFlags.store(kAggressive);
}

TEST(DigestModeTest, ModeWords) {
  EXPECT_EQ(digestModeFlags("default"), kAggressive);
  EXPECT_EQ(digestModeFlags("aggressive"), kAggressive);
  EXPECT_EQ(digestModeFlags("hexterminator"), kHexTerminator);
  EXPECT_EQ(digestModeFlags("cmdonly"), kCmdOnly);
  EXPECT_EQ(digestModeFlags("CMDONLY"), std::nullopt);
  EXPECT_EQ(digestModeFlags(""), std::nullopt);
}

TEST(CommandTableTest, Shape) {
  size_t plain = 0;
  size_t with_sub = 0;
  size_t sub_words = 0;
  std::set<std::string_view> names;
  for (const CommandSpec& c : allCommands()) {
    names.insert(c.name);
    EXPECT_EQ(lookupCommand(c.name), &c) << c.name;
    if (c.has_subcommands) {
      ++with_sub;
      sub_words += c.subcommand_count + (c.optional_subcommand ? 1 : 0);
    } else {
      ++plain;
    }
  }
  EXPECT_EQ(names.size(), 154u);
  EXPECT_EQ(plain, 146u);
  EXPECT_EQ(with_sub, 8u);
  EXPECT_EQ(sub_words, 26u);
  EXPECT_EQ(lookupCommand("GET"), nullptr);
  EXPECT_EQ(lookupCommand(""), nullptr);
  EXPECT_EQ(lookupCommand("zremrangebyscore")->max_args, 3u);
  EXPECT_EQ(lookupCommand("hmset")->max_args, kNoLimit);
}

// The folding lookup finds a command in any letter case and nothing else: not a word that differs
// by a byte, by a byte more or less, or by NUL bytes that pad it to a command's length.
TEST(CommandTableTest, FoldingLookup) {
  for (const CommandSpec& c : allCommands()) {
    SCOPED_TRACE(std::string(c.name));
    std::string upper(c.name);
    for (char& ch : upper) {
      ch = static_cast<char>(ch - 'a' + 'A');
    }
    std::string mixed(c.name);
    mixed[mixed.size() / 2] = upper[mixed.size() / 2];
    EXPECT_EQ(lookupCommandFolding(c.name), &c);
    EXPECT_EQ(lookupCommandFolding(upper), &c);
    EXPECT_EQ(lookupCommandFolding(mixed), &c);
    EXPECT_EQ(lookupCommand(upper), nullptr);
    for (const std::string& near :
         {std::string(c.name) + "s", std::string(c.name) + '\0', std::string(c.name) + ' ',
          std::string(c.name.substr(1)), std::string(c.name.substr(0, c.name.size() - 1)),
          std::string(c.name.substr(0, c.name.size() - 1)) + '\0',
          std::string(c.name.substr(0, c.name.size() - 1)) + char(c.name.back() ^ 0x20),
          std::string(c.name) + std::string(20, 'x')}) {
      const CommandSpec* found = lookupCommandFolding(near);
      EXPECT_TRUE(found == nullptr || found->name.size() == near.size()) << near.size();
      if (found != nullptr) {
        EXPECT_TRUE(text::equalFoldAscii(found->name, near));
      }
    }
  }
  EXPECT_EQ(lookupCommandFolding(""), nullptr);
  EXPECT_EQ(lookupCommandFolding(std::string_view("get\0", 4)), nullptr);
  EXPECT_EQ(lookupCommandFolding("GET"), lookupCommand("get"));
}

// The query identifier of a digest is the identifier of its text. The identifiers are known
// answers, the first eight bytes of the text's MD5 read big-endian, computed once outside this
// code with python3 -c 'import hashlib; print(hashlib.md5(b"get k").digest()[:8].hex())'.
TEST(DigestIdentTest, QueryIds) {
  struct Case {
    Command cmd;
    std::string digest;
    uint64_t id;
  };
  const std::vector<Case> cases = {
      {{"PING", {}}, "ping", 0xdf911f0151f9ef02},
      {{"GET", {"k"}}, "get k", 0x693b1fbfe9bbab62},
      {{"GET", {"user:1"}}, "get user:?", 0x0afb06133cc99d5c},
      {{"SET", {"user:42:name", "Alice", "EX", "3600"}}, "set user:? ? ex ?", 0xf4e48e604a069a1c},
      {{"AUTH", {"pw"}}, "auth ?", 0xc09677b98b5861f4},
      {{"AUTH", {}}, "auth invalidargcount", 0xb3e6390a87764476},
      {{"COMMAND", {"DOCS"}}, "command ?", 0xc82e8f61418a343c},
      {{"CONFIG", {"GET", "save"}}, "config get save", 0x5e3fb69f60695f83},
      {{"GET", {"caf\xC3\xA9"}}, "get caf\xC3?", 0xb3ed074068d93b6d},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.digest);
    const std::string d = digestOf(c.cmd, kAggressive);
    EXPECT_EQ(d, c.digest);
    EXPECT_EQ(ident::IDFromString(d), c.id);
  }
}

}  // namespace
}  // namespace bm::digest::redis
