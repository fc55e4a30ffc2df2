// The query pipeline's options in a process of their own (options_child): the print-and-exit
// options, the required host id, fatal parse errors, the level taking effect at once, and the old
// name of the tag denylist; then the range checks in this process.
#include "agents/dbagent/options.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testing/test_kit.h"

namespace bm::dbagent {
namespace {

struct ChildResult {
  int code = -1;
  std::string out;
  std::string err;
};

class OptionsChild : public ::testing::Test {
 protected:
  // Runs the child with `args` and only `env`.
  ChildResult run(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
    bool has_files = false;
    for (const auto& e : env) {
      has_files = has_files || e.rfind("CHILD_CONFIG_FILE=", 0) == 0;
    }
    if (!has_files) {
      env.push_back("CHILD_CONFIG_FILE=" + tmp_.file("none.conf"));
    }
    const std::string out_path = tmp_.file("out");
    const std::string err_path = tmp_.file("err");
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ::dup2(out, 1);
      ::dup2(err, 2);
      std::vector<char*> argv{const_cast<char*>(BM_OPTIONS_CHILD)};
      for (const auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
      }
      argv.push_back(nullptr);
      std::vector<char*> envp;
      for (auto& e : env) {
        envp.push_back(e.data());
      }
      envp.push_back(nullptr);
      ::execve(BM_OPTIONS_CHILD, argv.data(), envp.data());
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ChildResult r;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = testkit::slurp(out_path);
    r.err = testkit::slurp(err_path);
    return r;
  }

  testkit::TempDir tmp_{"dbagent_options"};
};

const char* const kHidden[] = {"license",
                               "help-secret",
                               "disable-tagging",
                               "disable-db-metrics",
                               "disable-user-metrics",
                               "disable-caller-metrics",
                               "digest-stopwords",
                               "enable-cardinality-metrics",
                               "max-cardinality-slots",
                               "dry-run",
                               "tag-blacklist"};

TEST_F(OptionsChild, PrintAndExitOptions) {
  ChildResult secret = run({"-help-secret"});
  EXPECT_EQ(secret.code, 0) << secret.err;
  ChildResult help = run({"-help"});
  EXPECT_EQ(help.code, 0) << help.err;
  for (const char* name : kHidden) {
    SCOPED_TRACE(name);
    const std::string flag = std::string("  -") + name + "\n";
    const std::string flag_arg = std::string("  -") + name + " ";
    EXPECT_TRUE(secret.out.find(flag) != std::string::npos ||
                secret.out.find(flag_arg) != std::string::npos)
        << secret.out;
    EXPECT_EQ(help.out.find(flag), std::string::npos);
    EXPECT_EQ(help.out.find(flag_arg), std::string::npos);
  }
  EXPECT_NE(help.out.find("  -max-sample-slots"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("Logging level (DISABLED, FATAL, ... DEBUG)"), std::string::npos);
  EXPECT_NE(help.out.find("Max number of important samples to send per minute"), std::string::npos);

  ChildResult both = run({"-help-secret", "-license"});
  EXPECT_EQ(both.code, 0);
  EXPECT_EQ(both.out.rfind("du-derur-uvadu is", 0), 0u) << both.out;  // the usage only
  EXPECT_NE(both.out.find("  -tag-blacklist=\"uuid\""), std::string::npos);
  EXPECT_EQ(both.out.find("Apache License"), std::string::npos);

  ChildResult license = run({"-license"});
  EXPECT_EQ(license.code, 0) << license.err;
  EXPECT_EQ(license.out, testkit::slurp(BM_LICENSE_FILE));
  EXPECT_NE(license.out.find("Apache License"), std::string::npos);
}

TEST_F(OptionsChild, HostIdParseErrorsAndLevel) {
  ChildResult none = run({});
  EXPECT_EQ(none.code, 1);
  EXPECT_NE(none.err.find("host-id flag required.\n"), std::string::npos) << none.err;

  ChildResult env = run({}, {"BM_HOST_ID=7"});
  EXPECT_EQ(env.code, 0) << env.err;
  EXPECT_NE(env.out.find("host-id=7\n"), std::string::npos);
  EXPECT_EQ(env.err.find("debug line"), std::string::npos);

  ChildResult debug = run({"-host-id=7", "-log-level=6"});
  EXPECT_EQ(debug.code, 0) << debug.err;
  EXPECT_NE(debug.err.find("debug line after the options"), std::string::npos) << debug.err;

  ChildResult delims = run({"-host-id=7", "-tag-delimiters=abc"});
  EXPECT_EQ(delims.code, 1);
  EXPECT_NE(delims.err.find("too many delimiters provided"), std::string::npos) << delims.err;

  const std::string bad = tmp_.write("bad.conf", R"({"max-sample-slots":"many"})");
  ChildResult file = run({"-host-id=7"}, {"CHILD_CONFIG_FILE=" + bad});
  EXPECT_EQ(file.code, 1);
  EXPECT_NE(file.err.find("[FATAL]"), std::string::npos) << file.err;
}

TEST_F(OptionsChild, TheDenylistWinsOverItsOldName) {
  ChildResult alone = run({"-host-id=7", "-tag-blacklist=a,b"});
  EXPECT_EQ(alone.code, 0) << alone.err;
  EXPECT_NE(alone.out.find("tag-denylist=a,b\n"), std::string::npos) << alone.out;

  enum Source { kCmd, kEnv, kFile };
  const char* const names[] = {"cmdline", "env", "file"};
  for (Source black : {kCmd, kEnv, kFile}) {
    for (Source deny : {kCmd, kEnv, kFile}) {
      SCOPED_TRACE(std::string("blacklist from ") + names[black] + ", denylist from " +
                   names[deny]);
      std::vector<std::string> args;
      std::vector<std::string> env;
      std::string file;
      const auto put = [&](Source s, const char* opt, const char* value) {
        if (s == kCmd) {
          args.push_back(std::string("-") + opt + "=" + value);
        } else if (s == kEnv) {
          std::string var = std::string("BM_") + opt;
          for (char& c : var) {
            c = c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
          }
          env.push_back(var + "=" + value);
        } else {
          file += std::string(file.size() > 1 ? "," : "") + "\"" + opt + "\":\"" + value + "\"";
        }
      };
      // Both orders on the command line and in the file.
      for (int order = 0; order < 2; ++order) {
        args = {"-host-id=7"};
        env.clear();
        file = "{";
        if (order == 0) {
          put(black, "tag-blacklist", "black");
          put(deny, "tag-denylist", "deny");
        } else {
          put(deny, "tag-denylist", "deny");
          put(black, "tag-blacklist", "black");
        }
        env.push_back("CHILD_CONFIG_FILE=" + tmp_.write("c.conf", file + "}"));
        ChildResult r = run(args, env);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.out.find("tag-denylist=deny\n"), std::string::npos) << order << r.out;
      }
    }
  }
}

TEST(CheckOptionRanges, TheSketchLimits) {
  struct Case {
    int64_t sample_slots, tag_slots, rate_limit;
    std::string want;  // empty: accepted
  };
  const Case cases[] = {
      {1048588, 1048588, 1048588, ""},
      {-5, 0, 0, ""},
      {1048589, 0, 0,
       "invalid value \"1048589\" for flag -max-sample-slots: value out of range (allowed up to "
       "1048588)"},
      {2000000, -1, 2000000,
       "invalid value \"2000000\" for flag -max-sample-slots: value out of range (allowed up to "
       "1048588)"},
      {0, 1048589, 0,
       "invalid value \"1048589\" for flag -max-tag-slots: value out of range (allowed 0 to "
       "1048588)"},
      {0, -1, 2000000,
       "invalid value \"-1\" for flag -max-tag-slots: value out of range (allowed 0 to 1048588)"},
      {0, 0, 1048589,
       "invalid value \"1048589\" for flag -sample-rate-limit: value out of range (allowed up to "
       "1048588)"},
  };
  const Options saved = Opts();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Opts().max_sample_slots = c.sample_slots;
    Opts().max_tag_slots = c.tag_slots;
    Opts().sample_rate_limit = c.rate_limit;
    const Status st = CheckOptionRanges();
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.want);
    }
  }
  Opts() = saved;
}

}  // namespace
}  // namespace bm::dbagent
