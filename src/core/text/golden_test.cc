// Compares the kit with the reference texts of Go in testdata/golden.txt (made by
// testdata/golden.go). Explicit records are compared one by one; the bulk sets are produced here
// from the same splitmix64 sequence as in the Go program and compared by block digests.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <bit>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "core/text/duration.h"
#include "core/text/float.h"
#include "core/text/path.h"
#include "core/text/quote.h"
#include "core/text/strconv.h"
#include "core/text/timefmt.h"
#include "core/text/utf8.h"

#ifndef BM_TEXT_TESTDATA
#error "BM_TEXT_TESTDATA must name the testdata folder"
#endif

namespace bm::text {
namespace {

constexpr size_t kBlock = 4096;

struct Rng {
  uint64_t s;
  uint64_t next() {
    s += 0x9e3779b97f4a7c15;
    uint64_t z = s;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return z ^ (z >> 31);
  }
};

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
  EXPECT_EQ(s[0], 'x');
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

template <class T, class F>
std::string res(const Result<T>& r, F&& show) {
  if (!r.has_value()) {
    return "err:" + r.error().text();
  }
  return "ok:" + show(*r);
}

std::string bitsOf(double x) { return fmt::format("{:016x}", std::bit_cast<uint64_t>(x)); }

// ---- the record forms, as in golden.go ----

std::string strconvRec(std::string_view s) {
  std::vector<std::string> f;
  f.push_back(res(ParseBool(s), [](bool b) { return std::string(b ? "true" : "false"); }));
  auto dec = [](auto v) { return std::to_string(v); };
  for (auto [base, bits] : {std::pair{0, 64}, {10, 32}, {16, 8}, {0, 0}, {8, 16}}) {
    f.push_back(res(ParseInt(s, base, bits), dec));
  }
  for (auto [base, bits] : {std::pair{0, 64}, {2, 16}, {36, 64}}) {
    f.push_back(res(ParseUint(s, base, bits), dec));
  }
  for (int bits : {64, 32}) {
    f.push_back(res(ParseFloat(s, bits), bitsOf));
  }
  return fmt::format("{}", fmt::join(f, "\t"));
}

std::string parseDurRec(std::string_view s) {
  return res(ParseDuration(s), [](Duration d) { return std::to_string(d.count()); });
}

std::string floatRec(double x) {
  std::vector<std::string> f = {
      FormatFloat(x, 'g', -1), FormatFloat(x, 'e', -1), FormatFloat(x, 'f', -1),
      FormatFloat(x, 'G', -1), fmt::format("{}", V{x}), FormatFloat(x, 'f', 1),
      FormatFloat(x, 'f', 2),  FormatFloat(x, 'e', 3),  FormatFloat(x, 'E', 16),
      FormatFloat(x, 'g', 5),  FormatFloat(x, 'g', 17), FormatFloat(x, 'f', 0),
      FormatFloatJSON(x),
  };
  return fmt::format("{}", fmt::join(f, "\t"));
}

std::string pathRec(const std::vector<std::string_view>& elems) {
  std::string all;
  for (auto e : elems) {
    all += e;
  }
  return hx(Clean(all)) + "\t" + hx(Join(elems));
}

// ---- bulk generators, as in golden.go ----

double mustFloat(const std::string& s) {
  auto r = ParseFloat(s, 64);
  EXPECT_TRUE(r.has_value()) << s;
  return r.value_or(0);
}

double genFloat(Rng& r) {
  uint64_t kind = r.next() % 6;
  double x;
  switch (kind) {
    case 0:
      return std::bit_cast<double>(r.next());
    case 1: {
      uint64_t digits = 1 + r.next() % 17;
      uint64_t p = 1;
      for (uint64_t i = 0; i < digits; ++i) {
        p *= 10;
      }
      uint64_t m = r.next() % p;
      int64_t e = static_cast<int64_t>(r.next() % 61) - 30;
      x = mustFloat(fmt::format("{}e{}", m, e));
      break;
    }
    case 2:
      return std::bit_cast<double>(r.next() & ((uint64_t{1} << 52) - 1));
    case 3: {
      int64_t p = static_cast<int64_t>(r.next() % 632) - 323;
      x = mustFloat(fmt::format("1e{}", p));
      int64_t k = static_cast<int64_t>(r.next() % 5) - 2;
      for (; k > 0; --k) {
        x = std::nextafter(x, HUGE_VAL);
      }
      for (; k < 0; ++k) {
        x = std::nextafter(x, 0.0);
      }
      break;
    }
    case 4: {
      uint64_t v = r.next();
      uint64_t sh = r.next() % 64;
      x = static_cast<double>(v >> sh);
      break;
    }
    default: {
      uint64_t a = r.next() % 100000;
      uint64_t b = r.next() % 1000;
      x = mustFloat(fmt::format("{}.{:03}", a, b));
      break;
    }
  }
  if ((r.next() & 1) == 1) {
    x = -x;
  }
  return x;
}

constexpr unsigned char kQuoteBytes[] = {0x00, 0x07, 0x1f, 0x20, '"',  '\\', 'a',  0x7f, 0x80, 0xbf,
                                         0xc0, 0xc2, 0xdf, 0xe0, 0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xff,
                                         0xa0, 0x9f, 0x8f, 0x90, 0x9a, 0x80, 0x85, 0x27};

std::string genQuote(Rng& r) {
  uint64_t n = r.next() % 8;
  std::string b;
  for (uint64_t i = 0; i < n; ++i) {
    if (r.next() % 4 == 0) {
      b.push_back(static_cast<char>(r.next() & 0xFF));
    } else {
      b.push_back(static_cast<char>(kQuoteBytes[r.next() % sizeof(kQuoteBytes)]));
    }
  }
  return b;
}

constexpr std::string_view kNumAlphabet = "0123456789_+-.xXoObBeEpPaAfFiInNtTyYzZ _9";

std::string genNum(Rng& r) {
  uint64_t n = r.next() % 10;
  std::string b;
  for (uint64_t i = 0; i < n; ++i) {
    b.push_back(kNumAlphabet[r.next() % kNumAlphabet.size()]);
  }
  return b;
}

const std::vector<std::string_view> kDurTokens = {"0",
                                                  "1",
                                                  "9",
                                                  "12",
                                                  ".",
                                                  "5",
                                                  "ns",
                                                  "us",
                                                  "\u00b5s",
                                                  "\u03bcs",
                                                  "ms",
                                                  "s",
                                                  "m",
                                                  "h",
                                                  "-",
                                                  "+",
                                                  "x",
                                                  "e",
                                                  "9223372036854775807",
                                                  "00",
                                                  " ",
                                                  "\xff",
                                                  "\"",
                                                  "\u00b5",
                                                  "3.000000000000000000001"};

std::string genDur(Rng& r) {
  uint64_t n = r.next() % 5;
  std::string s;
  for (uint64_t i = 0; i < n; ++i) {
    s += kDurTokens[r.next() % kDurTokens.size()];
  }
  return s;
}

const std::vector<std::string_view> kPathTokens = {"",   "/",   "a",   "..",  ".",   "b/",
                                                   "//", "/..", "x.y", "/./", "../", "c"};

std::vector<std::string_view> genPath(Rng& r) {
  uint64_t n = 1 + r.next() % 4;
  std::vector<std::string_view> e;
  for (uint64_t i = 0; i < n; ++i) {
    e.push_back(kPathTokens[r.next() % kPathTokens.size()]);
  }
  return e;
}

// FNV-1a 64 over the records of each block, as the Go program's digester.
class Digester {
 public:
  explicit Digester(std::vector<uint64_t>& out) : out_(out) {}
  ~Digester() { flush(); }
  void add(const std::string& line) {
    if (n_ == 0) {
      first_.push_back(line);
    }
    for (unsigned char c : line) {
      h_ = (h_ ^ c) * 1099511628211ULL;
    }
    h_ = (h_ ^ '\n') * 1099511628211ULL;
    if (++n_ == kBlock) {
      flush();
    }
  }
  std::vector<std::string> first_;

 private:
  void flush() {
    if (n_ == 0) {
      return;
    }
    out_.push_back(h_);
    h_ = kOffset;
    n_ = 0;
  }
  static constexpr uint64_t kOffset = 14695981039346656037ULL;
  std::vector<uint64_t>& out_;
  uint64_t h_ = kOffset;
  size_t n_ = 0;
};

struct Golden {
  std::vector<std::vector<std::string>> records;
  std::map<std::string, std::vector<uint64_t>> digests;
};

const Golden& golden() {
  static const Golden g = [] {
    // The comparisons run in the environment's locale (LC_ALL=tr_TR.UTF-8 ... checks another).
    std::setlocale(LC_ALL, "");
    Golden out;
    std::ifstream in(std::string(BM_TEXT_TESTDATA) + "/golden.txt");
    EXPECT_TRUE(in.good()) << "cannot read golden.txt";
    std::string line;
    while (std::getline(in, line)) {
      auto f = split(line);
      if (f[0] == "digest") {
        out.digests[f[1]].push_back(std::stoull(f[4], nullptr, 16));
      } else if (f[0] != "#") {
        out.records.push_back(std::move(f));
      }
    }
    return out;
  }();
  return g;
}

void forRecords(const std::string& kind,
                const std::function<void(const std::vector<std::string>&)>& fn) {
  size_t n = 0;
  for (const auto& r : golden().records) {
    if (r[0] == kind) {
      fn(r);
      ++n;
    }
  }
  EXPECT_GT(n, 0u) << "no " << kind << " records";
}

// The tail of a record from field i on, joined by tabs.
std::string tail(const std::vector<std::string>& r, size_t i) {
  return fmt::format("{}", fmt::join(r.begin() + static_cast<long>(i), r.end(), "\t"));
}

void checkDigests(const std::string& set, const std::function<void(Digester&)>& produce) {
  std::vector<uint64_t> got;
  std::vector<std::string> firsts;
  {
    Digester d(got);
    produce(d);
    firsts = d.first_;
  }
  const auto& want = golden().digests.at(set);
  ASSERT_EQ(got.size(), want.size()) << set;
  size_t bad = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i] != want[i]) {
      if (++bad <= 5) {
        ADD_FAILURE() << set << " block " << i
                      << " differs from Go; its first record here: " << firsts[i];
      }
    }
  }
  EXPECT_EQ(bad, 0u) << set;
}

TEST(Golden, Quote) {
  forRecords("quote", [](const auto& r) { EXPECT_EQ(Quote(unhex(r[1])), r[2]) << r[1]; });
  checkDigests("quote", [](Digester& d) {
    std::string s;
    for (char32_t c = 0; c <= kMaxRune; ++c) {
      s.clear();
      appendRune(s, c);
      d.add(Quote(s));
    }
    Rng r{0x5eed0002};
    for (int i = 0; i < 200000; ++i) {
      d.add(Quote(genQuote(r)));
    }
  });
}

TEST(Golden, Strconv) {
  forRecords("strconv",
             [](const auto& r) { EXPECT_EQ(strconvRec(unhex(r[1])), tail(r, 2)) << r[1]; });
  forRecords("intbase", [](const auto& r) {
    std::string s = unhex(r[1]);
    int base = std::stoi(r[2]);
    int bits = std::stoi(r[3]);
    auto dec = [](auto v) { return std::to_string(v); };
    EXPECT_EQ(res(ParseInt(s, base, bits), dec), r[4]);
    EXPECT_EQ(res(ParseUint(s, base, bits), dec), r[5]);
  });
  checkDigests("strconv", [](Digester& d) {
    Rng r{0x5eed0003};
    for (int i = 0; i < 200000; ++i) {
      d.add(strconvRec(genNum(r)));
    }
  });
}

TEST(Golden, Duration) {
  forRecords("parsedur", [](const auto& r) { EXPECT_EQ(parseDurRec(unhex(r[1])), r[2]) << r[1]; });
  forRecords("fmtdur", [](const auto& r) {
    EXPECT_EQ(FormatDuration(Duration(std::stoll(r[1]))), r[2]) << r[1];
  });
  checkDigests("duration", [](Digester& d) {
    Rng r{0x5eed0004};
    for (int i = 0; i < 100000; ++i) {
      d.add(parseDurRec(genDur(r)));
      uint64_t v = r.next();
      uint64_t sh = r.next() % 64;
      int64_t n = static_cast<int64_t>(v) >> sh;
      if ((r.next() & 1) == 1) {
        n = static_cast<int64_t>(0 - static_cast<uint64_t>(n));
      }
      d.add(FormatDuration(Duration(n)));
    }
  });
}

TEST(Golden, Float) {
  forRecords("float", [](const auto& r) {
    double x = std::bit_cast<double>(std::stoull(r[1], nullptr, 16));
    EXPECT_EQ(floatRec(x), tail(r, 2)) << r[1];
  });
  checkDigests("float", [](Digester& d) {
    Rng r{0x5eed0001};
    for (int i = 0; i < 300000; ++i) {
      double x = genFloat(r);
      d.add(floatRec(x));
      // fmt's fixed precision, which call sites use for %.1f and %.2f, gives the same digits as
      // Go for every finite value.
      if (std::isfinite(x)) {
        ASSERT_EQ(fmt::format("{:.1f}", x), FormatFloat(x, 'f', 1)) << bitsOf(x);
        ASSERT_EQ(fmt::format("{:.2f}", x), FormatFloat(x, 'f', 2)) << bitsOf(x);
      }
    }
  });
}

TEST(Golden, Path) {
  forRecords("path", [](const auto& r) {
    size_t n = std::stoul(r[1]);
    std::string all = unhex(r[2]);
    std::vector<std::string_view> elems;
    size_t b = 0;
    for (size_t i = 0; i < n; ++i) {
      size_t e = all.find('\0', b);
      elems.push_back(std::string_view(all).substr(b, e == std::string::npos ? e : e - b));
      b = e + 1;
    }
    EXPECT_EQ(pathRec(elems), tail(r, 3)) << r[2];
  });
  checkDigests("path", [](Digester& d) {
    Rng r{0x5eed0005};
    for (int i = 0; i < 100000; ++i) {
      d.add(pathRec(genPath(r)));
    }
  });
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// When Go is installed, the program that made the tables makes them again and they must be the
// committed ones byte for byte (standard library only, no network, a scratch module path).
TEST(Golden, RegeneratedByGoMatchesCommitted) {
  if (std::system("command -v go >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "go is not installed";
  }
  char tmpl[] = "/tmp/text_golden_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string data = BM_TEXT_TESTDATA;
  const std::string cmd = "cd '" + data + "' && GOFLAGS=-mod=mod GOPROXY=off GOPATH='" + dir +
                          "/gopath' GOCACHE=/tmp/bm_text_gocache go run golden.go -out '" + dir +
                          "' -errno '" + dir + "/errno_table.inc' >'" + dir + "/log' 2>&1";
  int rc = std::system(cmd.c_str());
  ASSERT_EQ(rc, 0) << readFile(dir + "/log");
  EXPECT_TRUE(readFile(dir + "/golden.txt") == readFile(data + "/golden.txt"))
      << "testdata/golden.txt is not what golden.go makes now";
  EXPECT_TRUE(readFile(dir + "/errno_table.inc") == readFile(data + "/../errno_table.inc"))
      << "errno_table.inc is not what golden.go makes now";
  std::filesystem::remove_all(dir);
}

TEST(Golden, TimeTexts) {
  const char* old = ::getenv("TZ");
  std::string saved = old != nullptr ? old : "";
  forRecords("time", [](const auto& r) {
    ::setenv("TZ", r[1].c_str(), 1);
    ::tzset();
    Time t = Time::fromUnix(std::stoll(r[2]), std::stoll(r[3]));
    SCOPED_TRACE(r[1] + " " + r[2]);
    EXPECT_EQ(TimeString(t, false), r[4]);
    EXPECT_EQ(FormatRFC1123Z(t, false), r[5]);
    EXPECT_EQ(LogTimeHeader(t), r[6]);
    EXPECT_EQ(BackupStamp(t), r[7]);
    EXPECT_EQ(TimeString(t, true), r[8]);
    EXPECT_EQ(FormatRFC1123Z(t, true), r[9]);
  });
  if (old != nullptr) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
}  // namespace bm::text
