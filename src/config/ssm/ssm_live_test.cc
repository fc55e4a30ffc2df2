// The client live through the option set: the test program (the real factory installed) against
// the fake parameter store over HTTPS, which checks every signature with botocore, and the fake
// instance metadata service. Each run has an empty environment plus its own variables and a HOME
// of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <memory>

#include <nlohmann/json.hpp>

#include "core/text/ascii.h"
#include "testing/net_kit.h"
#include "testing/test_kit.h"

namespace bm::config::ssm {
namespace {

using nlohmann::json;

constexpr char kAkid[] = "AKIDLIVEEXAMPLE";
constexpr char kSecret[] = "liveSecretKey/K7MDENG+bPxRfiCYzz";
constexpr char kTokenAkid[] = "ASIATOKENEXAMPLE";
constexpr char kTokenSecret[] = "tokenSecretKey/Q2pLm+ZZ9wZZ";
constexpr char kToken[] = "IQoJsessionTOKENliveExample//////wEa==";
constexpr char kImdsAkid[] = "ASIAIMDSEXAMPLE";
constexpr char kImdsSecret[] = "imdsSecretKey/abcdefGHIJ+1234";
constexpr char kImdsToken[] = "IMDSsessionTokenExample+xyz==";

struct ChildRun {
  int exit_code = -1;
  std::string out;
  std::string err;

  // The printed "name=value [source]" line of an option.
  std::string option(const std::string& name) const {
    std::string key = "\n" + name + "=";
    std::string all = "\n" + out;
    size_t at = all.find(key);
    if (at == std::string::npos) {
      return "<missing>";
    }
    size_t end = all.find('\n', at + 1);
    return all.substr(at + key.size(), end - at - key.size());
  }
};

// Runs the test program with exactly `env` as its environment.
ChildRun runChild(const std::vector<std::string>& env, const std::vector<std::string>& args) {
  testkit::TempDir dir("bm_ssm_run");
  std::string out = dir.file("out");
  std::string err = dir.file("err");
  std::vector<std::string> argv = {BM_SSM_CHILD};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) {
    cargv.push_back(a.data());
  }
  cargv.push_back(nullptr);
  std::vector<std::string> envs = env;
  std::vector<char*> cenv;
  for (auto& e : envs) {
    cenv.push_back(e.data());
  }
  cenv.push_back(nullptr);
  ChildRun r;
  pid_t pid = fork();
  if (pid == 0) {
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int n = open("/dev/null", O_RDONLY);
    if (o < 0 || e < 0 || n < 0) {
      _exit(126);
    }
    dup2(n, 0);
    dup2(o, 1);
    dup2(e, 2);
    execve(cargv[0], cargv.data(), cenv.data());
    _exit(127);
  }
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid) {
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  r.out = testkit::slurp(out);
  r.err = testkit::slurp(err);
  return r;
}

std::string header(const json& record, std::string_view name) {
  for (const auto& h : record["headers"]) {
    if (text::equalFoldAscii(h[0].get<std::string>(), name)) {
      return h[1];
    }
  }
  return "<none>";
}

bool has(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

class SsmLive : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new testkit::TestPki();
    ASSERT_TRUE(pki_->ok()) << pki_->error();
    testkit::HttpFake::Options o;
    o.script = testkit::fakePath("fake_ssm.py");
    o.tls = pki_->server;
    o.extra_args = {"--keypair", std::string(kAkid) + ":" + kSecret,
                    "--keypair", std::string(kTokenAkid) + ":" + kTokenSecret + ":" + kToken,
                    "--keypair", std::string(kImdsAkid) + ":" + kImdsSecret + ":" + kImdsToken};
    ssm_ = new testkit::HttpFake(o);
    ASSERT_TRUE(ssm_->ok()) << "fake_ssm.py did not start (python3-botocore missing?)";
    testkit::HttpFake::Options m;
    m.script = testkit::fakePath("fake_imds.py");
    m.extra_args = {"--akid",  kImdsAkid,  "--secret", kImdsSecret,
                    "--token", kImdsToken, "--region", "eu-north-1"};
    imds_ = new testkit::HttpFake(m);
    ASSERT_TRUE(imds_->ok());
  }
  static void TearDownTestSuite() {
    delete imds_;
    delete ssm_;
    delete pki_;
  }

  void SetUp() override {
    ASSERT_NE(ssm_, nullptr);
    ASSERT_TRUE(ssm_->ok());
    ssm_->command({{"cmd", "clear"}});
  }

  static void pages(const std::string& path, const json& pages) {
    ssm_->command({{"cmd", "pages"}, {"path", path}, {"pages", pages}});
  }
  static void fail(int times, json answer) {
    answer["cmd"] = "fail";
    answer["times"] = times;
    ssm_->command(answer);
  }
  static json records() { return ssm_->records(); }
  static json imdsRecords() { return imds_->records(); }

  // The environment of a run: the fake endpoint and its CA, keys and region, no metadata service.
  std::map<std::string, std::string> baseEnv() const {
    return {
        {"HOME", home_.path()},
        {"AWS_ENDPOINT_URL_SSM", "https://127.0.0.1:" + std::to_string(ssm_->port()) + "/"},
        {"AWS_CA_BUNDLE", pki_->ca1},
        {"AWS_ACCESS_KEY_ID", kAkid},
        {"AWS_SECRET_ACCESS_KEY", kSecret},
        {"AWS_REGION", "us-east-1"},
        {"AWS_EC2_METADATA_DISABLED", "true"},
    };
  }
  static ChildRun run(const std::map<std::string, std::string>& env,
                      const std::vector<std::string>& args) {
    std::vector<std::string> entries;
    for (const auto& [k, v] : env) {
      entries.push_back(k + "=" + v);
    }
    return runChild(entries, args);
  }

  testkit::TempDir home_{"bm_ssm_home"};
  static testkit::TestPki* pki_;
  static testkit::HttpFake* ssm_;
  static testkit::HttpFake* imds_;
};

testkit::TestPki* SsmLive::pki_ = nullptr;
testkit::HttpFake* SsmLive::ssm_ = nullptr;
testkit::HttpFake* SsmLive::imds_ = nullptr;

TEST_F(SsmLive, ReadsThroughTheOptionSet) {
  pages("/t/three/",
        json::array({
            {{"parameters", {{"/t/three/max-conn", "11"}, {"/t/three/", "x"}}}, {"next", "tok1"}},
            {{"parameters", {{"/t/three/query-log", "/var/q.csv"}}}, {"next", "tok2"}},
            {{"parameters", {{"/t/three/robust-rate", "0.5"}}}},
        }));
  pages("/t/rep/", json::array({
                       {{"parameters", {{"/t/rep/max-conn", "12"}}}, {"next", "same"}},
                       {{"parameters", {{"/t/rep/query-log", "/r"}}}, {"next", "same"}},
                       {{"parameters", {{"/t/rep/robust-rate", "0.7"}}}},
                   }));
  pages("/t/p1/", json::array({{{"parameters", {{"/t/p1/max-conn", "21"}}}}}));
  pages("/t/p2/",
        json::array({{{"parameters", {{"/t/p2/max-conn", "22"}, {"/t/p2/query-log", "/p2"}}}}}));
  pages("/t/err/", json::array());

  uint16_t closed = testkit::freePort();
  struct Case {
    std::string name;
    std::string prefix;
    std::vector<std::string> extra_args;
    std::map<std::string, std::string> env;
    std::function<void()> script;
    int exit_code;
    std::vector<std::string> lines;  // printed options, or fatal-line words on failure
    int requests;
  } cases[] = {
      {"three pages merged",
       "/t/three",
       {},
       {},
       nullptr,
       0,
       {"max-conn=11 [awsps]", "query-log=/var/q.csv [awsps]", "robust-rate=0.5 [awsps]"},
       3},
      {"repeated token stops",
       "/t/rep",
       {},
       {},
       nullptr,
       0,
       {"max-conn=12 [awsps]", "query-log=/r [awsps]", "robust-rate=1 []"},
       2},
      {"first prefix wins",
       "/t/p1,/t/p2/",
       {},
       {},
       nullptr,
       0,
       {"max-conn=21 [awsps]", "query-log=/p2 [awsps]"},
       2},
      {"command line wins", "/t/p1", {"-max-conn=5"}, {}, nullptr, 0, {"max-conn=5 [cmdline]"}, 1},
      {"access denied",
       "/t/err",
       {},
       {},
       [] {
         fail(1, {{"status", 400},
                  {"code", "AccessDeniedException"},
                  {"message", "User is not authorized to perform: ssm:GetParametersByPath"}});
       },
       1,
       {"ssm GetParametersByPath: AccessDeniedException: User is not authorized to perform: "
        "ssm:GetParametersByPath (status 400, request id "},
       1},
      {"throttled twice",
       "/t/three",
       {},
       {},
       [] {
         fail(2, {{"status", 400}, {"code", "ThrottlingException"}, {"message", "Rate exceeded"}});
       },
       0,
       {"max-conn=11 [awsps]", "robust-rate=0.5 [awsps]"},
       5},
      {"server error three times",
       "/t/three",
       {},
       {},
       [] {
         fail(3, {{"status", 500}, {"code", "InternalServerError"}, {"message", "boom"}});
       },
       1,
       {"ssm GetParametersByPath: InternalServerError: boom (status 500, request id "},
       3},
      {"empty 200",
       "/t/err",
       {},
       {},
       [] {
         fail(1, {{"status", 200}, {"body", ""}});
       },
       1,
       {"unexpected EOF"},
       1},
      {"not JSON",
       "/t/err",
       {},
       {},
       [] {
         fail(1, {{"status", 200}, {"body", "<html>hello</html>"}});
       },
       1,
       {"ssm GetParametersByPath: invalid answer: invalid JSON"},
       1},
      {"answer over 4 MiB",
       "/t/err",
       {},
       {},
       [] {
         fail(1, {{"status", 200}, {"body_size", (4 << 20) + 1}});
       },
       1,
       {"ssm GetParametersByPath: invalid answer: more than 4194304 bytes"},
       1},
      {"endpoint refusing connections",
       "/t/three",
       {},
       {{"AWS_ENDPOINT_URL_SSM", "https://127.0.0.1:" + std::to_string(closed) + "/"}},
       nullptr,
       1,
       {"ssm GetParametersByPath: Post \"https://127.0.0.1:" + std::to_string(closed) +
        "/\": dial tcp 127.0.0.1:" + std::to_string(closed) + ": connect: connection refused"},
       0},
      {"clock ten minutes off",
       "/t/three",
       {},
       {{"SSM_CHILD_CLOCK_OFFSET", "-600"}},
       nullptr,
       1,
       {"InvalidSignatureException: Signature expired: "},
       1},
      {"socks proxy-uri does not apply",
       "/t/three",
       {"-proxy-uri=socks5://127.0.0.1:1"},
       {},
       nullptr,
       0,
       {"max-conn=11 [awsps]", "proxy-uri=socks5://127.0.0.1:1 [cmdline]"},
       3},
      {"dead HTTPS_PROXY, loopback endpoint",
       "/t/three",
       {},
       {{"HTTPS_PROXY", "http://127.0.0.1:1"}, {"https_proxy", "http://127.0.0.1:1"}},
       nullptr,
       0,
       {"max-conn=11 [awsps]"},
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ssm_->command({{"cmd", "clear"}});
    if (c.script) {
      c.script();
    }
    testkit::TempDir dir("bm_ssm_case");
    auto env = baseEnv();
    env["SSM_CHILD_SLEEPS"] = dir.file("sleeps");
    for (const auto& [k, v] : c.env) {
      env[k] = v;
    }
    std::vector<std::string> args = {"-parameter-store-prefix=" + c.prefix};
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    ChildRun r = run(env, args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    for (const auto& line : c.lines) {
      EXPECT_TRUE(has(c.exit_code == 0 ? r.out : r.err, line)) << line << "\n" << r.out << r.err;
    }
    json recs = records();
    EXPECT_EQ(static_cast<int>(recs.size()), c.requests) << recs.dump();
    std::string last_token;
    for (size_t i = 0; i < recs.size(); ++i) {
      const json& rec = recs[i];
      json body = json::parse(rec["body"].get<std::string>());
      EXPECT_EQ(body["WithDecryption"], true);
      EXPECT_EQ(body["Recursive"], false);
      EXPECT_FALSE(body.contains("MaxResults"));
      if (c.name == "clock ten minutes off") {
        EXPECT_EQ(rec["verify"], "signature expired");
        continue;
      }
      EXPECT_EQ(rec["verify"], "ok") << rec.dump();
      EXPECT_EQ(header(rec, "X-Amz-Target"), "AmazonSSM.GetParametersByPath");
      EXPECT_EQ(header(rec, "Content-Type"), "application/x-amz-json-1.1");
      EXPECT_EQ(header(rec, "User-Agent"), "du-derur-uvadu/1.8.429");
      EXPECT_EQ(header(rec, "Host"), "127.0.0.1:" + std::to_string(ssm_->port()));
      EXPECT_EQ(header(rec, "X-Amz-Security-Token"), "<none>");
      EXPECT_TRUE(has(header(rec, "Authorization"),
                      "SignedHeaders=content-type;host;x-amz-date;x-amz-target,"));
      if (body.contains("NextToken")) {
        EXPECT_GT(i, 0u) << "NextToken on a first page";
      }
    }
    if (c.name == "three pages merged") {
      ASSERT_EQ(recs.size(), 3u);
      EXPECT_FALSE(json::parse(recs[0]["body"].get<std::string>()).contains("NextToken"));
      EXPECT_EQ(json::parse(recs[1]["body"].get<std::string>())["NextToken"], "tok1");
      EXPECT_EQ(json::parse(recs[2]["body"].get<std::string>())["NextToken"], "tok2");
    }
    if (c.name == "throttled twice" || c.name == "endpoint refusing connections") {
      // Two waits, each below its cap of 1 s and 2 s.
      std::string sleeps = testkit::slurp(dir.file("sleeps"));
      long long first = 0;
      long long second = 0;
      ASSERT_EQ(std::sscanf(sleeps.c_str(), "%lld\n%lld", &first, &second), 2) << sleeps;
      EXPECT_LT(first, 1000000000LL);
      EXPECT_LT(second, 2000000000LL);
    }
  }
}

TEST_F(SsmLive, VersionMakesNoRequest) {
  auto env = baseEnv();
  env.erase("AWS_ACCESS_KEY_ID");
  env.erase("AWS_SECRET_ACCESS_KEY");
  env.erase("AWS_REGION");
  env.erase("AWS_EC2_METADATA_DISABLED");
  env["AWS_EC2_METADATA_SERVICE_ENDPOINT"] = "http://127.0.0.1:" + std::to_string(imds_->port());
  size_t imds_before = imdsRecords().size();
  ChildRun r = run(env, {"-parameter-store-prefix=/t/three", "-version"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "du-derur-uvadu version 1.8.429\n");
  EXPECT_EQ(records().size(), 0u);
  EXPECT_EQ(imdsRecords().size(), imds_before);
}

TEST_F(SsmLive, CredentialsAndRegion) {
  pages("/t/cred/", json::array({{{"parameters", {{"/t/cred/max-conn", "31"}}}}}));
  std::string imds_url = "http://127.0.0.1:" + std::to_string(imds_->port()) + "/";
  uint16_t closed = testkit::freePort();
  struct Case {
    std::string name;
    std::map<std::string, std::string> set;
    std::vector<std::string> unset;
    std::map<std::string, std::string> files;  // under HOME
    std::string error;                         // empty: success
    std::string akid;                          // the key that signed
    std::string region;                        // of the signature's scope
    bool token = false;
  } cases[] = {
      {"environment keys", {}, {}, {}, "", kAkid, "us-east-1"},
      {"environment keys with a token",
       {{"AWS_ACCESS_KEY_ID", kTokenAkid},
        {"AWS_SECRET_ACCESS_KEY", kTokenSecret},
        {"AWS_SESSION_TOKEN", kToken}},
       {},
       {},
       "",
       kTokenAkid,
       "us-east-1",
       true},
      {"credentials file, default profile",
       {},
       {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY"},
       {{".aws/credentials", std::string("[other]\naws_access_key_id = X\naws_secret_access_key = "
                                         "Y\n[default]\naws_access_key_id = ") +
                                 kAkid + "\naws_secret_access_key = " + kSecret + "\n"}},
       "",
       kAkid,
       "us-east-1"},
      {"named profile, region from the config file",
       {{"AWS_PROFILE", "other"}},
       {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_REGION"},
       {{".aws/credentials", std::string("[default]\naws_access_key_id = X\naws_secret_access_key "
                                         "= Y\n[other]\naws_access_key_id = ") +
                                 kTokenAkid + "\naws_secret_access_key = " + kTokenSecret +
                                 "\naws_session_token = " + kToken + "\n"},
        {".aws/config", "[default]\nregion = us-west-2\n[profile other]\nregion = eu-west-1\n"}},
       "",
       kTokenAkid,
       "eu-west-1",
       true},
      {"keys only in the config file",
       {{"AWS_CONFIG_FILE", "~/elsewhere/config"}},
       {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY"},
       {{"elsewhere/config", std::string("[default]\naws_access_key_id=") + kAkid +
                                 "\naws_secret_access_key=" + kSecret + "\n"}},
       "",
       kAkid,
       "us-east-1"},
      {"missing profile",
       {{"AWS_PROFILE", "nope"}},
       {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY"},
       {{".aws/credentials", "[default]\naws_access_key_id = X\naws_secret_access_key = Y\n"}},
       "ssm: AWS profile \"nope\" not found",
       "",
       ""},
      {"profile with role_arn",
       {{"AWS_DEFAULT_PROFILE", "role"}},
       {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY"},
       {{".aws/config",
         "[profile role]\nrole_arn = arn:aws:iam::1:role/x\nsource_profile = "
         "default\n"}},
       "ssm: AWS profile \"role\" uses role_arn, which is not supported",
       "",
       ""},
      {"instance metadata",
       {{"AWS_EC2_METADATA_SERVICE_ENDPOINT", imds_url}},
       {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_REGION", "AWS_EC2_METADATA_DISABLED"},
       {},
       "",
       kImdsAkid,
       "eu-north-1",
       true},
      {"metadata disabled",
       {{"AWS_EC2_METADATA_SERVICE_ENDPOINT", imds_url}},
       {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY"},
       {},
       "ssm: no AWS credentials found (environment, shared credentials and config files, "
       "instance metadata)",
       "",
       ""},
      {"metadata port refused",
       {{"AWS_EC2_METADATA_SERVICE_ENDPOINT", "http://127.0.0.1:" + std::to_string(closed)}},
       {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_EC2_METADATA_DISABLED"},
       {},
       "ssm: no AWS credentials found (environment, shared credentials and config files, "
       "instance metadata)",
       "",
       ""},
      {"bad region",
       {{"AWS_REGION", "eu-west-1.evil.com/x"}},
       {},
       {},
       "ssm: invalid AWS region \"eu-west-1.evil.com/x\"",
       "",
       ""},
      {"no region",
       {},
       {"AWS_REGION"},
       {},
       "ssm: no AWS region (set AWS_REGION or a region in "
       "the shared config file)",
       "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ssm_->command({{"cmd", "clear"}});
    testkit::TempDir home("bm_ssm_home");
    for (const auto& [name, content] : c.files) {
      home.write(name, content);
    }
    auto env = baseEnv();
    env["HOME"] = home.path();
    for (const auto& k : c.unset) {
      env.erase(k);
    }
    for (const auto& [k, v] : c.set) {
      env[k] = v;
    }
    size_t imds_before = imdsRecords().size();
    ChildRun r = run(env, {"-parameter-store-prefix=/t/cred"});
    json recs = records();
    if (!c.error.empty()) {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_TRUE(has(r.err, c.error)) << r.err;
      EXPECT_EQ(recs.size(), 0u) << recs.dump();
      continue;
    }
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(has(r.out, "max-conn=31 [awsps]")) << r.out;
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0]["verify"], "ok");
    std::string auth = header(recs[0], "Authorization");
    EXPECT_TRUE(has(auth, "Credential=" + c.akid + "/")) << auth;
    EXPECT_TRUE(has(auth, "/" + c.region + "/ssm/aws4_request")) << auth;
    EXPECT_EQ(has(auth, ";x-amz-security-token;"), c.token) << auth;
    if (c.name == "instance metadata") {
      json m = imdsRecords();
      ASSERT_GE(m.size(), imds_before + 4) << m.dump();
      EXPECT_EQ(m[imds_before]["method"], "PUT");
      EXPECT_EQ(m[imds_before]["path"], "/latest/api/token");
      EXPECT_EQ(header(m[imds_before], "X-aws-ec2-metadata-token-ttl-seconds"), "21600");
      for (size_t i = imds_before; i < m.size(); ++i) {
        EXPECT_EQ(m[i]["answer"], 200) << m[i].dump();
      }
    }
  }
}

// IMDSv2 only: an instance that refuses tokens yields no credentials, and nothing is asked of
// it without one.
TEST_F(SsmLive, MetadataRefusingTokens) {
  auto env = baseEnv();
  env.erase("AWS_ACCESS_KEY_ID");
  env.erase("AWS_SECRET_ACCESS_KEY");
  env.erase("AWS_EC2_METADATA_DISABLED");
  env["AWS_EC2_METADATA_SERVICE_ENDPOINT"] =
      "http://127.0.0.1:" + std::to_string(imds_->port()) + "/";
  imds_->command({{"cmd", "fail"}, {"path", "/latest/api/token"}, {"status", 403}, {"times", 1}});
  size_t before = imdsRecords().size();
  ChildRun r = run(env, {"-parameter-store-prefix=/t/three"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(has(r.err, "ssm: no AWS credentials found")) << r.err;
  json m = imdsRecords();
  ASSERT_EQ(m.size(), before + 1) << m.dump();
  EXPECT_EQ(m[before]["path"], "/latest/api/token");
  EXPECT_EQ(m[before]["answer"], 403);
  EXPECT_EQ(records().size(), 0u);
}

// A successful run at debug level writes no secret anywhere but the printed option values.
TEST_F(SsmLive, NoSecretInOutput) {
  pages(
      "/t/secret/",
      json::array({{{"parameters", {{"/t/secret/query-log", "/var/Decrypted-x9"}}}, {"next", "n1"}},
                   {{"parameters", {{"/t/secret/api-token", "tok-Decrypted-y8"}}}}}));
  auto env = baseEnv();
  env.erase("AWS_ACCESS_KEY_ID");
  env.erase("AWS_SECRET_ACCESS_KEY");
  env.erase("AWS_REGION");
  env.erase("AWS_EC2_METADATA_DISABLED");
  env["AWS_EC2_METADATA_SERVICE_ENDPOINT"] =
      "http://127.0.0.1:" + std::to_string(imds_->port()) + "/";
  env["SSM_CHILD_DEBUG"] = "1";
  size_t imds_before = imdsRecords().size();
  ChildRun r = run(env, {"-parameter-store-prefix=/t/secret"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(has(r.out, "query-log=/var/Decrypted-x9 [awsps]")) << r.out;
  EXPECT_TRUE(has(r.err, "instance metadata")) << r.err;  // the debug lines are there

  std::vector<std::string> secrets = {kImdsSecret, kImdsToken, "Decrypted"};
  for (const auto& rec : records()) {
    std::string auth = header(rec, "Authorization");
    secrets.push_back(auth.substr(auth.find("Signature=") + 10));
  }
  json m = imdsRecords();
  for (size_t i = imds_before; i < m.size(); ++i) {
    if (header(m[i], "X-aws-ec2-metadata-token") != "<none>") {
      secrets.push_back(header(m[i], "X-aws-ec2-metadata-token"));
    }
  }
  ASSERT_GE(secrets.size(), 6u);
  std::string out_but_values;
  for (size_t at = 0; at < r.out.size();) {
    size_t nl = r.out.find('\n', at);
    std::string line = r.out.substr(at, nl - at);
    at = nl == std::string::npos ? r.out.size() : nl + 1;
    if (line.find('=') == std::string::npos) {
      out_but_values += line + "\n";
    }
  }
  for (const auto& s : secrets) {
    SCOPED_TRACE(s);
    EXPECT_FALSE(has(r.err, s)) << r.err;
    EXPECT_FALSE(has(out_but_values, s));
  }
}

// The fake answers botocore's own SSM client, so it stays faithful to the service.
TEST_F(SsmLive, FakeServesBotocoreClient) {
  pages("/t/boto/", json::array({{{"parameters", {{"/t/boto/a", "1"}}}, {"next", "b1"}},
                                 {{"parameters", {{"/t/boto/b", "2"}, {"/t/boto/c", "3"}}}}}));
  std::string url = "https://127.0.0.1:" + std::to_string(ssm_->port());
  for (bool token : {false, true}) {
    SCOPED_TRACE(token);
    ssm_->command({{"cmd", "clear"}});
    std::string cmd = testkit::python3() + " " + testkit::fakePath("fake_ssm_selftest.py") + " " +
                      url + " " + pki_->ca1 + " " + (token ? kTokenAkid : kAkid) + " '" +
                      (token ? kTokenSecret : kSecret) + "' " + (token ? kToken : "") + " /t/boto/";
    std::string out = testkit::runOutput("env -i PATH=/usr/bin:/bin " + cmd + " 2>&1");
    json j = json::parse(out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << out;
    ASSERT_TRUE(j.contains("pages")) << out;
    ASSERT_EQ(j["pages"].size(), 2u) << out;
    EXPECT_EQ(j["pages"][0]["names"], json::array({"/t/boto/a"}));
    EXPECT_EQ(j["pages"][0]["next"], "b1");
    EXPECT_EQ(j["pages"][1]["names"], json::array({"/t/boto/b", "/t/boto/c"}));
    json recs = records();
    ASSERT_EQ(recs.size(), 2u);
    for (const auto& rec : recs) {
      EXPECT_EQ(rec["verify"], "ok") << rec.dump();
    }
  }
}

}  // namespace
}  // namespace bm::config::ssm
