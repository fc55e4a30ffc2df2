#include "core/regex/regex.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#ifndef BM_REGEX_TESTDATA
#error "BM_REGEX_TESTDATA must name the testdata folder"
#endif

namespace bm::regex {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> out;
  size_t b = 0;
  while (true) {
    size_t e = line.find('\t', b);
    out.push_back(line.substr(b, e == std::string::npos ? std::string::npos : e - b));
    if (e == std::string::npos) {
      return out;
    }
    b = e + 1;
  }
}

std::string unhex(const std::string& s) {
  std::string out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(s.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string shown(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  return out;
}

// Every pattern of testdata/golden.txt (Go's answers): refused by both or by neither, and where
// compiled, the same match answer for each text.
TEST(RegexGolden, SameAnswersAsGo) {
  std::ifstream in(std::string(BM_REGEX_TESTDATA) + "/golden.txt");
  ASSERT_TRUE(in.good());
  std::string line;
  bm::Result<Regexp> re = Err("no pattern yet");
  std::string pattern;
  int patterns = 0, texts = 0;
  while (std::getline(in, line)) {
    auto f = split(line);
    ASSERT_GE(f.size(), 3u) << line;
    if (f[0] == "pattern") {
      pattern = unhex(f[1]);
      re = Regexp::Compile(pattern);
      patterns++;
      if (f[2] == "err") {
        EXPECT_FALSE(re.has_value()) << "Go refuses " << shown(pattern) << " with " << f[3];
      } else {
        EXPECT_TRUE(re.has_value())
            << "Go compiles " << shown(pattern) << "; we say " << re.error().text();
      }
      continue;
    }
    ASSERT_EQ(f[0], "text") << line;
    if (!re.has_value()) {
      continue;
    }
    std::string text = unhex(f[1]);
    texts++;
    EXPECT_EQ(re->MatchString(text), f[2] == "1")
        << "pattern " << shown(pattern) << " on " << shown(text);
  }
  EXPECT_GT(patterns, 50);
  EXPECT_GT(texts, 500);
}

// When Go is installed, golden.go makes the committed table again, byte for byte (standard
// library only, no network, a scratch module path).
TEST(RegexGolden, RegeneratedByGoMatchesCommitted) {
  if (std::system("command -v go >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "go is not installed";
  }
  char tmpl[] = "/tmp/regex_golden_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string data = BM_REGEX_TESTDATA;
  const std::string cmd = "cd '" + data + "' && GOFLAGS=-mod=mod GOPROXY=off GOPATH='" + dir +
                          "/gopath' GOCACHE=/tmp/bm_regex_gocache go run golden.go -out '" + dir +
                          "' >'" + dir + "/log' 2>&1";
  int rc = std::system(cmd.c_str());
  ASSERT_EQ(rc, 0) << readFile(dir + "/log");
  EXPECT_TRUE(readFile(dir + "/golden.txt") == readFile(data + "/golden.txt"))
      << "testdata/golden.txt is not what golden.go makes now";
  std::filesystem::remove_all(dir);
}

TEST(Regex, CompileErrorsAreTheCompilersMessage) {
  struct Case {
    const char* pattern;
    const char* error;
  } cases[] = {
      {"\\C", "invalid escape sequence: `\\C`"},
      {"ab\\Cd", "invalid escape sequence: `\\C`"},
      {"(a)\\1", "invalid escape sequence: \\1"},
      {"a{1001}", "invalid repetition size: {1001}"},
      {"(", "missing ): ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto re = Regexp::Compile(c.pattern);
    ASSERT_FALSE(re.has_value());
    EXPECT_EQ(re.error().text(), c.error);
  }
  // An escaped backslash before C, and a quoted \C, are plain text.
  for (const char* p : {"\\\\C", "\\Q\\C\\E", "\\Qa\\\\E\\\\C"}) {
    SCOPED_TRACE(p);
    EXPECT_TRUE(Regexp::Compile(p).has_value());
  }
  EXPECT_FALSE(Regexp::Compile("\\Qa\\E\\C").has_value());
}

TEST(Regex, LargePatternsThatGoTakes) {
  // Beyond RE2's default memory budget, well within the raised one.
  auto re = Regexp::Compile("\\pL{1000}");
  ASSERT_TRUE(re.has_value()) << re.error().text();
  EXPECT_EQ(re->String(), "\\pL{1000}");
  EXPECT_TRUE(re->MatchString(std::string(1000, 'x')));
  EXPECT_FALSE(re->MatchString(std::string(999, 'x')));
}

TEST(Utf8, ValidityAndSanitising) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"plain ascii text longer than eight", "plain ascii text longer than eight"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},
      {"\xff", "\xef\xbf\xbd"},
      {"a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b"},
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                                  // overlong
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},                  // surrogate
      {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // past U+10FFFF
      {"x\xe2\x82", "x\xef\xbf\xbd\xef\xbf\xbd"},                                // truncated
      {"0123456789abcdef\x80", "0123456789abcdef\xef\xbf\xbd"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  std::string buf;
  for (const auto& c : cases) {
    SCOPED_TRACE(shown(c.in));
    EXPECT_EQ(ValidUTF8(c.in), c.in == c.out);
    std::string_view s = SanitizeUTF8(c.in, buf);
    EXPECT_EQ(s, c.out);
    if (c.in == c.out) {
      EXPECT_EQ(s.data(), c.in.data()) << "a valid text is not copied";
    }
    EXPECT_TRUE(ValidUTF8(s));
  }
}

}  // namespace
}  // namespace bm::regex
