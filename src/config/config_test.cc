#include "config/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/config_test_options.h"
#include "config/report.h"
#include "core/base/panic.h"
#include "core/text/quote.h"
#include "testing/test_kit.h"

namespace bm::config {
namespace {

std::string readTestdata(const std::string& name) {
  return bm::testkit::slurp(std::string(BM_CONFIG_TESTDATA) + "/" + name);
}

// A fresh option set with the test options, no environment and no configuration files.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    opts_.registerOn(cfg_);
    cfg_.ConfigFile = "";
    cfg_.setEnviron({});
  }

  FakeParameterStore* useFakeStore() {
    auto store = std::make_unique<FakeParameterStore>();
    FakeParameterStore* raw = store.get();
    auto holder = std::make_shared<std::unique_ptr<FakeParameterStore>>(std::move(store));
    cfg_.setParameterStoreFactory([holder]() -> Result<std::unique_ptr<ParameterStore>> {
      return std::unique_ptr<ParameterStore>(std::move(*holder));
    });
    return raw;
  }
  CurrentOption current(const std::string& name) { return cfg_.CurrentConfig().at(name); }

  testkit::TestOptions opts_;
  Config cfg_;
  bm::testkit::TempDir tmp_{"config_test"};
  std::string dir_ = tmp_.path();
};

// The command line against Go 1.19's flag package (testdata/golden_gen.go): error texts, the
// options marked as set and every option's text. Where a value is rejected, Go's flag values write
// their zero value while ours keep the earlier one, so the texts are compared only for lists that
// parse.
TEST(CommandLine, MatchesGoFlagPackage) {
  if (::access("/etc/brindlemoor", F_OK) == 0) {
    GTEST_SKIP() << "configuration files of an installed agent would change the values";
  }
  auto cases = nlohmann::json::parse(readTestdata("flag_cases.json"));
  std::string golden = readTestdata("flag_cases.golden");
  std::vector<std::string> blocks;
  for (size_t pos = 0; pos < golden.size();) {
    size_t end = golden.find("\n\n", pos);
    blocks.push_back(golden.substr(pos, end - pos + 1));
    pos = end + 2;
  }
  ASSERT_EQ(blocks.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    std::vector<std::string> args = cases[i].get<std::vector<std::string>>();
    testkit::TestOptions opts;
    Config cfg;
    opts.registerOn(cfg);
    cfg.setEnviron({});
    std::string got = "case [";
    for (size_t k = 0; k < args.size(); ++k) {
      got += (k > 0 ? " " : "") + text::Quote(args[k]);
    }
    got += "]\n";
    SCOPED_TRACE(got);
    auto st = cfg.Parse(args);
    got += "error: " + (st ? std::string("none") : st.error().text()) + "\n";
    std::string set;
    auto all = cfg.CurrentConfig();
    for (const auto& [name, c] : all) {
      if (cfg.IsSet(name)) {
        set += (set.empty() ? "" : ",") + name;
      }
    }
    got += "set: " + set + "\n";
    std::string want = blocks[i];
    if (st) {
      for (const auto& [name, c] : all) {
        got += "  " + name + "=" + text::Quote(*cfg.textOf(name)) + "\n";
      }
    } else {
      want = want.substr(0, want.find("\n  ") + 1);
    }
    EXPECT_EQ(got, want);
  }
}

TEST(Usage, TextsMatchGolden) {
  if (::access("/etc/brindlemoor", F_OK) == 0) {
    GTEST_SKIP() << "configuration files of an installed agent would change the values";
  }
  testkit::TestOptions opts;
  Config cfg;
  opts.registerOn(cfg);
  cfg.setEnviron({});
  ASSERT_TRUE(cfg.Parse({"-max-conn=0x10", "-api-token=tok", "-proxy-uri=http://u:pw@proxy:3128",
                         "-query-log=/tmp/q \"x\"\t.csv", "-robust-rate=2.5e-7",
                         "-robust-timeout=90m", "-aggr-uri=ftp://a:b@h/x,/run/y"}));
  EXPECT_EQ(cfg.usageText(false), readTestdata("usage.golden"));
  EXPECT_EQ(cfg.usageText(true), readTestdata("usage_hidden.golden"));
  EXPECT_EQ(cfg.usageJSONText(false, false), readTestdata("usage_json.golden"));
  EXPECT_EQ(cfg.usageJSONText(true, true), readTestdata("usage_json_indent_hidden.golden"));

  auto marshal = cfg.MarshalJSON();
  ASSERT_TRUE(marshal);
  auto doc = nlohmann::json::parse(*marshal);
  EXPECT_EQ(doc["options"].size(), 19u);
  EXPECT_EQ(doc["options"][0]["scope"], "public");
  EXPECT_EQ(doc["options"][1]["name"], "api-token");
  EXPECT_EQ(doc["options"][5]["name"], "dry-run");
  EXPECT_EQ(doc["options"][5]["scope"], "hidden");
}

TEST_F(ConfigTest, UsageHeadLayout) {
  std::string name29(24, 'n');  // head of exactly 30 bytes with an empty default
  std::string name30(25, 'n');  // head of 31 bytes
  std::string e1, e2;
  cfg_.Add(e1, name29, "h29");
  cfg_.Add(e2, name30, "h30");
  std::string text = cfg_.usageText(false);
  EXPECT_NE(text.find("  -" + name29 + "=\"\" h29\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  -" + name30 + "=\"\"\n" + std::string(30, ' ') + " h30\n"),
            std::string::npos);
  EXPECT_NE(text.find("  -" + name29 + "    \"\"\n"), std::string::npos);
  EXPECT_NE(text.find("  -" + name30 + "   \"\"\n"), std::string::npos);
}

// The same option from every source, one source left out per row.
TEST(Precedence, FirstSourceInOrderWins) {
  enum : unsigned { kCmd = 1, kEnv = 2, kFile1 = 4, kFile2 = 8, kSsm = 16, kApi = 32, kAll = 63 };
  struct Case {
    unsigned sources;
    const char* value;
    const char* source;
  };
  const Case cases[] = {
      {kAll, "1", "args"},
      {kAll & ~kCmd, "2", "environ"},
      {kAll & ~(kCmd | kEnv), "3", "cfgfile"},
      {kAll & ~(kCmd | kEnv | kFile1), "4", "cfgfile"},
      {kSsm | kApi, "5", "awsps"},
      {kApi, "6", "api"},
      {0, "8000", ""},
      {kAll & ~kEnv, "1", "args"},
      {kAll & ~kFile1, "1", "args"},
      {kEnv | kFile2 | kApi, "2", "environ"},
      {kFile2 | kApi, "4", "cfgfile"},
      {kFile1 | kFile2, "3", "cfgfile"},
  };
  bm::testkit::TempDir tmp("config_prec");
  const std::string dir = tmp.path();
  tmp.write("1.conf", R"({"max-conn":"3","unknown":1})");
  tmp.write("2.conf", R"({"max-conn":"4","log-level":"6"})");
  tmp.write("empty.conf", "{}");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sources);
    testkit::TestOptions opts;
    Config cfg;
    opts.registerOn(cfg);
    std::vector<std::string> args;
    if ((c.sources & kCmd) != 0) {
      args.push_back("-max-conn=1");
    }
    std::vector<std::string> env = {"PATH=/bin", "BM_UNKNOWN=1"};
    if ((c.sources & kEnv) != 0) {
      env.push_back("BM_MAX_CONN=2");
    }
    cfg.setEnviron(env);
    cfg.ConfigFile = dir + ((c.sources & kFile1) != 0 ? "/1.conf" : "/empty.conf") + "," + dir +
                     ((c.sources & kFile2) != 0 ? "/2.conf" : "/empty.conf");
    auto store = std::make_shared<FakeParameterStore>();
    if ((c.sources & kSsm) != 0) {
      store->setPages("/agent/", {{{{"/agent/max-conn", "5"}}, ""}});
    }
    cfg.ParameterStorePrefix = "/agent";
    cfg.setParameterStoreFactory([store]() -> Result<std::unique_ptr<ParameterStore>> {
      struct Shared final : ParameterStore {
        std::shared_ptr<FakeParameterStore> s;
        Result<std::optional<GetParametersByPathOutput>> GetParametersByPath(
            const GetParametersByPathInput& in) override {
          return s->GetParametersByPath(in);
        }
      };
      auto p = std::make_unique<Shared>();
      p->s = store;
      return std::unique_ptr<ParameterStore>(std::move(p));
    });
    ASSERT_TRUE(cfg.Parse(args));
    if ((c.sources & kApi) != 0) {
      cfg.SetMultipleWithSource("api", {{"max-conn", "6"}, {"no-such", "x"}});
    }
    auto cur = cfg.CurrentConfig().at("max-conn");
    EXPECT_EQ(cur.Value.value_or("<none>"), c.value);
    EXPECT_EQ(cur.Source, c.source);
    EXPECT_EQ(opts.max_conn, std::stoll(c.value));
    ASSERT_EQ(store->requests().size(), 1u);
    EXPECT_EQ(store->requests()[0].Path, "/agent/");
    EXPECT_TRUE(store->requests()[0].WithDecryption);
    EXPECT_FALSE(store->requests()[0].Recursive);
  }
}

TEST_F(ConfigTest, CommandLineSourceOnlyWhenTheTextChanged) {
  ASSERT_TRUE(cfg_.Parse({"-query-log=", "-max-conn=8000", "-dry-run"}));
  EXPECT_TRUE(cfg_.IsSet("query-log"));
  EXPECT_EQ(current("query-log").Source, "");
  EXPECT_EQ(current("max-conn").Source, "args");
  EXPECT_EQ(current("dry-run").Source, "args");
  EXPECT_EQ(current("log-level").Source, "");
  // The api source cannot replace what the command line set, even an empty text.
  cfg_.SetMultipleWithSource("api", {{"query-log", "/x"}, {"log-level", "2"}});
  EXPECT_EQ(opts_.query_log, "");
  EXPECT_EQ(opts_.log_level, 2);
  EXPECT_EQ(current("log-level").Source, "api");
}

TEST_F(ConfigTest, EnvironmentNamesAndFailures) {
  cfg_.setEnviron({"BM_Max_Conn=10", "BM_LOG_LEVEL=abc", "BM_UNKNOWN=1", "bm_dry_run=true",
                   "BMX_QUERY_LOG=/x", "BM_QUERY_LOG=/a=b", "BM_ROBUST_RATE=1", "BM_ROBUST_RATE=2",
                   "BM_API_TOKEN", "BM_HOST_ID=7"});
  ASSERT_TRUE(cfg_.Parse({}));
  EXPECT_EQ(opts_.max_conn, 10);
  EXPECT_EQ(opts_.log_level, 4) << "a rejected value keeps the default";
  EXPECT_FALSE(opts_.dry_run);
  EXPECT_EQ(opts_.query_log, "/a=b");
  EXPECT_EQ(opts_.robust_rate, 2);
  EXPECT_EQ(opts_.host_id, 7u);
  EXPECT_EQ(current("max-conn").Source, "environ");
  EXPECT_EQ(current("log-level").Source, "");
  EXPECT_FALSE(cfg_.IsSet("log-level"));
}

TEST_F(ConfigTest, EnvironmentPrefixWithEqualsSign) {
  cfg_.EnvPrefix = "B=M";
  auto st = cfg_.Parse({});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "invalid character in environment prefix: '='");
}

TEST_F(ConfigTest, FileRules) {
  struct Case {
    std::string name;
    std::string content;
    std::vector<std::string> args;
    std::string error;  // empty: parses
    std::string option;
    std::string value;
  };
  const Case cases[] = {
      {"number", R"({"max-conn":1000000})", {}, "parse error", "", ""},
      {"string", R"({"max-conn":"1000000"})", {}, "", "max-conn", "1000000"},
      {"array", R"({"aggr-uri":["a","b"]})", {}, "", "aggr-uri", "[a b]"},
      {"unknown", R"({"unknown":1,"log-level":"5"})", {}, "", "log-level", "5"},
      {"unknown-array", R"({"unknown":["no such flag"],"max-conn":"7"})", {}, "", "max-conn", "7"},
      {"unknown-then-rejected", R"({"a-unknown":"1","max-conn":"x"})", {}, "parse error", "", ""},
      {"rejected-under-cmdline", R"({"max-conn":"x"})", {"-max-conn=5"}, "parse error", "", ""},
      {"null", "null", {}, "", "max-conn", "8000"},
      {"float", R"({"robust-rate":2.50})", {}, "", "robust-rate", "2.5"},
      {"bool", R"({"dry-run":true})", {}, "", "dry-run", "true"},
      {"choice", R"({"digest-mode":"bogus"})", {}, "value not allowed", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TestOptions opts;
    Config cfg;
    opts.registerOn(cfg);
    cfg.setEnviron({});
    cfg.ConfigFile = tmp_.write(c.name + ".conf", c.content);
    auto st = cfg.Parse(c.args);
    if (!c.error.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(*cfg.textOf(c.option), c.value);
    if (c.value != "8000") {
      EXPECT_EQ(cfg.CurrentConfig().at(c.option).Source, "cfgfile");
    }
  }
}

TEST_F(ConfigTest, FileOpenAndDecodeFailures) {
  std::string missing = dir_ + "/missing.conf";
  std::string bad = tmp_.write("bad.conf", "{\"a\":");
  std::string good = tmp_.write("good.conf", R"({"max-conn":"9"})");
  struct Case {
    std::string name;
    std::string files;  // the default list
    std::vector<std::string> args;
    std::string error_prefix;  // empty: parses
  };
  const Case cases[] = {
      {"missing default skipped", missing + "," + good, {}, ""},
      {"missing explicit fails",
       good,
       {"-config-file=" + missing},
       "open " + missing + ": no such file or directory"},
      {"missing from environment fails", "", {}, "open " + missing},
      {"directory skipped", dir_ + "," + good, {}, ""},
      {"empty entries skipped", "," + good + ",", {"-config-file=," + good}, ""},
      {"invalid json", bad, {}, bad + ": "},
      {"invalid default json before version", bad, {"-version"}, bad + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TestOptions opts;
    Config cfg;
    opts.registerOn(cfg);
    cfg.setEnviron(c.name == "missing from environment fails"
                       ? std::vector<std::string>{"BM_CONFIG_FILE=" + missing}
                       : std::vector<std::string>{});
    cfg.ConfigFile = c.files;
    auto st = cfg.Parse(c.args);
    if (c.error_prefix.empty()) {
      ASSERT_TRUE(st) << st.error().text();
      EXPECT_EQ(opts.max_conn, 9);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text().substr(0, c.error_prefix.size()), c.error_prefix);
    }
  }
}

TEST_F(ConfigTest, ParameterStorePrefixesAndPages) {
  FakeParameterStore* store = useFakeStore();
  store->setPages("/a/", {{{{"/a/max-conn", "11"}, {"/a/", "short"}}, "t1"},
                          {{{"/a/log-level", "6"}, {"/a/max-conn", "12"}}, "t1"},
                          {{{"/a/query-log", "never read"}}, ""}});
  store->setPages("/b/", {{{{"/b/max-conn", "13"}, {"/b/robust-rate", "0.5"}}, ""}});
  cfg_.ParameterStorePrefix = "/a,/b/";
  ASSERT_TRUE(cfg_.Parse({}));
  EXPECT_EQ(opts_.max_conn, 11);
  EXPECT_EQ(opts_.log_level, 6);
  EXPECT_EQ(opts_.robust_rate, 0.5);
  EXPECT_EQ(opts_.query_log, "");
  EXPECT_EQ(current("max-conn").Source, "awsps");
  ASSERT_EQ(store->requests().size(), 3u);
  EXPECT_EQ(store->requests()[0].NextToken, "");
  EXPECT_EQ(store->requests()[1].NextToken, "t1");
  EXPECT_EQ(store->requests()[2].Path, "/b/");
}

TEST_F(ConfigTest, ParameterStoreFailures) {
  struct Case {
    std::string name;
    int mode;  // 0 no factory, 1 the call fails, 2 no answer
    std::string error;
  };
  const Case cases[] = {
      {"no client", 0, "failed to create ssm client"},
      {"call fails", 1, "AccessDeniedException: denied"},
      {"no answer", 2, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TestOptions opts;
    Config cfg;
    opts.registerOn(cfg);
    cfg.setEnviron({});
    cfg.ConfigFile = "";
    if (c.mode != 0) {
      auto store = std::make_unique<FakeParameterStore>();
      if (c.mode == 1) {
        store->failWith("AccessDeniedException: denied");
      } else {
        store->answerNothing();
      }
      auto holder = std::make_shared<std::unique_ptr<FakeParameterStore>>(std::move(store));
      cfg.setParameterStoreFactory([holder]() -> Result<std::unique_ptr<ParameterStore>> {
        return std::unique_ptr<ParameterStore>(std::move(*holder));
      });
    }
    auto st = cfg.Parse({"-parameter-store-prefix=/x", "-max-conn=3"});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.error);
  }
  // With no prefix no client is needed.
  EXPECT_TRUE(cfg_.Parse({}));
}

TEST_F(ConfigTest, SensitiveAndURLValuesInReports) {
  std::string secret_key = "k1";
  std::string secret_empty;
  std::string secret_six = "v6";
  cfg_.Add(secret_key, "secret-key", "");
  cfg_.Add(secret_empty, "secret-", "");
  cfg_.Add(secret_six, "secret", "");
  ASSERT_TRUE(cfg_.Parse({"-api-token=tok", "-proxy-uri=socks5://u:pw@h:1080"}));
  EXPECT_EQ(opts_.api_token, "tok");
  EXPECT_EQ(opts_.proxy_uri, "socks5://u:pw@h:1080") << "the real value is kept for use";
  auto cur = cfg_.CurrentConfig();
  EXPECT_FALSE(cur.at("api-token").Value.has_value());
  EXPECT_TRUE(cur.at("api-token").Sensitive);
  EXPECT_EQ(cur.at("api-token").Source, "args");
  EXPECT_EQ(*cur.at("proxy-uri").Value, "socks5://u:xxxxx@h:1080");

  auto elems = reportElems(cur);
  EXPECT_EQ(elems["api-token"].dump(), R"({"value":null,"source":"args","sensitive":true})");
  EXPECT_EQ(elems["proxy-uri"].dump(), R"({"value":"socks5://u:xxxxx@h:1080","source":"args"})");
  EXPECT_EQ(elems["secret-key"].dump(), R"({"value":"secret"})");
  EXPECT_EQ(elems["secret-"].dump(), R"({"value":""})");
  EXPECT_EQ(elems["secret"].dump(), R"({"value":"v6"})");
  EXPECT_EQ(cfg_.usageText(false).find("tok\""), std::string::npos);
  EXPECT_EQ(cfg_.usageText(true).find("pw@"), std::string::npos);
}

TEST_F(ConfigTest, RejectedSensitiveValueIsNotInTheError) {
  int64_t pin = 0;
  cfg_.Add(pin, "secret-pin", "");
  cfg_.SetSensitive("secret-pin");
  auto st = cfg_.Parse({"-secret-pin", "12x34"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "invalid value \"<sensitive>\" for flag -secret-pin: parse error");
}

TEST_F(ConfigTest, HelpAndHShareOneValue) {
  // Neither is given here (both print and exit); the shared value shows through the texts.
  EXPECT_EQ(*cfg_.textOf("h"), "false");
  cfg_.SetMultipleWithSource("api", {{"h", "true"}});
  EXPECT_EQ(*cfg_.textOf("help"), "true");
  EXPECT_TRUE(cfg_.IsSet("h"));
  EXPECT_FALSE(cfg_.IsSet("help"));
  EXPECT_EQ(current("h").Source, "api");
  EXPECT_EQ(current("help").Source, "");
}

// Only the 64-bit kinds of the flag package register; an `int` or a `float` does not compile.
static_assert(OptionVariable<int64_t> && OptionVariable<uint64_t> && OptionVariable<Duration>);
static_assert(OptionVariable<StringSlice> && OptionVariable<StringChoose>);
static_assert(!OptionVariable<int> && !OptionVariable<float> && !OptionVariable<const char*>);

TEST_F(ConfigTest, RedefinedOptionPanics) {
  int64_t again = 0;
  try {
    cfg_.Add(again, "max-conn", "twice");
    FAIL() << "no panic";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "du-derur-uvadu flag redefined: max-conn");
  }
}

}  // namespace
}  // namespace bm::config
