// The option set in a process of its own (config_child): exit codes and standard output of the
// print-and-exit options, fatal parse errors, and the overwriting of a token in the argument
// memory that process listings read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "testing/test_kit.h"

namespace bm::config {
namespace {

struct ChildResult {
  int code = -1;
  std::string out;
  std::string err;
};

using bm::testkit::slurp;

class ChildTest : public ::testing::Test {
 protected:
  // Runs the child with `args` and only `env` (plus the default file list of this test).
  ChildResult run(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
    env.push_back("CHILD_SSM_LOG=" + dir_ + "/ssm.log");
    bool has_files = false;
    for (const auto& e : env) {
      has_files = has_files || e.rfind("CHILD_CONFIG_FILE=", 0) == 0;
    }
    if (!has_files) {
      env.push_back("CHILD_CONFIG_FILE=" + dir_ + "/none.conf");
    }
    std::string out_path = dir_ + "/out";
    std::string err_path = dir_ + "/err";
    pid_t pid = ::fork();
    if (pid == 0) {
      int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, 1);
      ::dup2(err, 2);
      std::vector<char*> argv{const_cast<char*>(BM_CONFIG_CHILD)};
      for (const auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
      }
      argv.push_back(nullptr);
      std::vector<char*> envp;
      for (auto& e : env) {
        envp.push_back(e.data());
      }
      envp.push_back(nullptr);
      ::execve(BM_CONFIG_CHILD, argv.data(), envp.data());
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ChildResult r;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = slurp(out_path);
    r.err = slurp(err_path);
    return r;
  }
  std::string ssmLog() { return slurp(dir_ + "/ssm.log"); }

  bm::testkit::TempDir tmp_{"config_child"};
  std::string dir_ = tmp_.path();
};

TEST_F(ChildTest, VersionPrintsAndExitsBeforeTheParameterStore) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string out;
  };
  const Case cases[] = {
      {{"-version", "-parameter-store-prefix=/p"}, {}, "du-derur-uvadu version 1.8.429\n"},
      {{"--version=true", "-help"}, {}, "du-derur-uvadu version 1.8.429\n"},
      {{"-build-version"}, {"BM_PARAMETER_STORE_PREFIX=/p"}, "build <x> & rev 0123abc\n"},
      // The first pass over the sources applies BM_VERSION before the version check.
      {{}, {"BM_VERSION=true"}, "du-derur-uvadu version 1.8.429\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? c.env[0] : c.args[0]);
    auto r = run(c.args, c.env);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(ssmLog(), "");
  }
}

TEST_F(ChildTest, BrokenDefaultFileFailsBeforeVersion) {
  std::string bad = tmp_.write("bad.conf", R"({"max-conn":1000000})");
  auto r = run({"-version"}, {"CHILD_CONFIG_FILE=" + bad});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("[FATAL] pid["), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("] parse error\n"), std::string::npos) << r.err;
}

TEST_F(ChildTest, HelpPrintsAfterTheParameterStore) {
  for (const char* flag : {"-help", "-h", "--help=1"}) {
    SCOPED_TRACE(flag);
    std::filesystem::remove(dir_ + "/ssm.log");
    auto r = run({flag, "-api-token=tok-1234", "-parameter-store-prefix=/p"},
                 {"CHILD_SSM=max-conn=77,api-token=ssm-token"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.rfind("du-derur-uvadu is a monitoring agent for \"Redis\" servers\n\n", 0), 0u);
    EXPECT_NE(r.out.find("\n  -api-token" + std::string(19, ' ') + "\"<sensitive>\"\n"),
              std::string::npos);
    EXPECT_NE(r.out.find("\n  -max-conn" + std::string(20, ' ') + "\"77\"\n"), std::string::npos);
    EXPECT_EQ(r.out.find("tok-1234"), std::string::npos);
    EXPECT_EQ(r.out.find("-dry-run"), std::string::npos);
    EXPECT_EQ(ssmLog(), "/p/\n");
  }
}

TEST_F(ChildTest, HelpJsonIsCompactWithoutScope) {
  auto r = run({"-help", "-help-json"});
  EXPECT_EQ(r.code, 0) << r.err;
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.back(), '\n');
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);
  auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["name"], "du-derur-uvadu");
  EXPECT_EQ(doc["buildVersion"], "build <x> & rev 0123abc");
  EXPECT_EQ(r.out.find("\"scope\""), std::string::npos);
  EXPECT_EQ(r.out.find("\"dry-run\""), std::string::npos);
}

TEST_F(ChildTest, ParseErrorsAreFatal) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
  };
  const Case cases[] = {
      {{"-zz"}, "flag provided but not defined: -zz"},
      {{"-max-conn"}, "flag needs an argument: -max-conn"},
      {{"-max-conn=x"}, "invalid value \"x\" for flag -max-conn: parse error"},
      {{"-config-file=/missing/x.conf"}, "open /missing/x.conf: no such file or directory"},
      {{"-parameter-store-prefix=/p", "-max-conn=3"}, ""},  // succeeds: control case
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto r = run(c.args);
    if (c.text.empty()) {
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_NE(r.out.find("max-conn=3 [cmdline]\n"), std::string::npos) << r.out;
      continue;
    }
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("[FATAL] pid["), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("] " + c.text + "\n"), std::string::npos) << r.err;
  }
}

TEST_F(ChildTest, TokenIsOverwrittenInTheArgumentMemory) {
  auto r = run({"-api-token=SECRET-ONE", "-host-id", "5", "--api-token", "SECRET-TWO", "-dry-run",
                "rest", "-api-token=SECRET-THREE"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("token:SECRET-TWO\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("api-token=<none> [cmdline]\n"), std::string::npos) << r.out;
  size_t at = r.out.find("cmdline:");
  ASSERT_NE(at, std::string::npos);
  std::string cmdline = r.out.substr(at);
  EXPECT_EQ(cmdline.find("SECRET-ONE"), std::string::npos) << cmdline;
  EXPECT_EQ(cmdline.find("SECRET-TWO"), std::string::npos) << cmdline;
  EXPECT_NE(cmdline.find("|-api-token=xxxxxxxxxx|-host-id|5|--api-token|xxxxxxxxxx|-dry-run|rest|"
                         "-api-token=SECRET-THREE|"),
            std::string::npos)
      << "arguments after the options are not the agent's and stay as they are: " << cmdline;
}

}  // namespace
}  // namespace bm::config
