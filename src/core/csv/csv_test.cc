// The writer against Go's encoding/csv: testdata/golden.txt holds Go's bytes for chosen and random
// records (made by testdata/golden.go, regenerated here when go is installed).
#include "core/csv/csv.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#ifndef BM_CSV_TESTDATA
#error "BM_CSV_TESTDATA must name the testdata folder"
#endif

namespace bm::csv {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string unhex(const std::string& s) {
  EXPECT_EQ(s.substr(0, 1), "x");
  std::string out;
  for (size_t i = 1; i + 1 < s.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(s.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string hx(std::string_view s) {
  std::string out = "x";
  for (unsigned char c : s) {
    out += fmt::format("{:02x}", c);
  }
  return out;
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

TEST(Csv, SameBytesAsGo) {
  std::ifstream in(std::string(BM_CSV_TESTDATA) + "/golden.txt");
  ASSERT_TRUE(in.good());
  std::string line;
  int records = 0;
  std::string out;
  while (std::getline(in, line)) {
    std::vector<std::string> cols = split(line);
    ASSERT_GE(cols.size(), 3u) << line;
    ASSERT_EQ(cols[cols.size() - 2], "=") << line;
    std::vector<std::string> fields;
    for (size_t i = 0; i + 2 < cols.size(); i++) {
      fields.push_back(unhex(cols[i]));
    }
    std::vector<std::string_view> views(fields.begin(), fields.end());
    out.clear();
    appendRecord(out, views);
    EXPECT_EQ(hx(out), cols.back()) << "record " << records << ": " << line;
    records++;
  }
  EXPECT_GT(records, 1000);
}

// A few of Go's answers spelled out, so that a wrong table cannot hide a wrong rule.
TEST(Csv, ChosenFields) {
  const struct {
    std::string_view in, want;
  } cases[] = {
      {"", "\n"},
      {"plain", "plain\n"},
      {"a,b", "\"a,b\"\n"},
      {"say \"hi\"", "\"say \"\"hi\"\"\"\n"},
      {"cr\rx", "\"cr\rx\"\n"},
      {"lf\nx", "\"lf\nx\"\n"},
      {"\\.", "\"\\.\"\n"},
      {"\\.x", "\\.x\n"},
      {" lead", "\" lead\"\n"},
      {"\u00a0nbsp", "\"\u00a0nbsp\"\n"},
      {"\u3000ideo", "\"\u3000ideo\"\n"},
      {"\xff bad", "\xff bad\n"},
      {"trail ", "trail \n"},
      {"\u200bzw", "\u200bzw\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(hx(c.in));
    std::string out;
    appendRecord(out, {c.in});
    EXPECT_EQ(out, c.want);
  }
  std::string out = "kept:";
  appendRecord(out, {"2021-03-04 05:06:07.89 +0000 UTC", "10389351385245495218", "get k", "GET k"});
  EXPECT_EQ(out, "kept:2021-03-04 05:06:07.89 +0000 UTC,10389351385245495218,get k,GET k\n");
}

TEST(Csv, GoSpacesAreTheTwentyFive) {
  int n = 0;
  for (char32_t r = 0; r <= 0x10FFFF; r++) {
    n += isSpace(r) ? 1 : 0;
  }
  EXPECT_EQ(n, 25);
}

// When Go is installed, the program that made the table makes it again and it must be the
// committed one byte for byte (standard library only, no network, a scratch module path).
TEST(Csv, RegeneratedByGoMatchesCommitted) {
  if (std::system("command -v go >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "go is not installed";
  }
  char tmpl[] = "/tmp/csv_golden_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string data = BM_CSV_TESTDATA;
  const std::string cmd = "cd '" + data + "' && GOFLAGS=-mod=mod GOPROXY=off GOPATH='" + dir +
                          "/gopath' GOCACHE=/tmp/bm_csv_gocache go run golden.go -out '" + dir +
                          "/golden.txt' >'" + dir + "/log' 2>&1";
  int rc = std::system(cmd.c_str());
  ASSERT_EQ(rc, 0) << readFile(dir + "/log");
  EXPECT_TRUE(readFile(dir + "/golden.txt") == readFile(data + "/golden.txt"))
      << "testdata/golden.txt is not what golden.go makes now";
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace bm::csv
