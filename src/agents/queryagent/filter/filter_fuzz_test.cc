// Random texts through the regular-expression wrapper's sanitiser and the audit and pattern
// filters. The sanitised text is always valid UTF-8, is the input itself when that was valid, and
// holds one rune per rune of the input as Go decodes it (each invalid byte one U+FFFD).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agents/queryagent/filter/audit/audit.h"
#include "agents/queryagent/filter/fake_event.h"
#include "agents/queryagent/filter/pattern/pattern.h"
#include "core/regex/regex.h"
#include "core/text/utf8.h"

namespace {

using namespace bm::queryagent::filter;

void check(bool ok) {
  if (!ok) {
    std::abort();
  }
}

// Go's decoding of s: the runes, one U+FFFD per invalid byte, appended as UTF-8.
std::string goRunes(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    bm::text::DecodedRune r = bm::text::decodeRune(s);
    bm::text::appendRune(out, r.rune);
    s.remove_prefix(r.width);
  }
  return out;
}

struct Filters {
  FilterPtr audit, pattern, any;
  Filters() {
    auto a = audit::New("(?i)secret|p[a4]ssw(o|0)rd|^\\x{FFFD}");
    auto p = pattern::New("^(get|set|hget) ", "token=[0-9a-f]{8}|\\x{FFFD}$");
    auto all = pattern::New("(?s)^.*$", "");
    check(a.has_value() && p.has_value() && all.has_value());
    audit = *a;
    pattern = *p;
    any = *all;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Filters* filters = new Filters();
  static std::string* buf = new std::string();
  std::string_view in(reinterpret_cast<const char*>(data), size);

  std::string_view clean = bm::regex::SanitizeUTF8(in, *buf);
  check(bm::regex::ValidUTF8(clean));
  check(clean == goRunes(in));
  if (bm::regex::ValidUTF8(in)) {
    check(clean.data() == in.data());
  }

  FakeEvent e;
  e.text = std::string(in);
  e.query_id = size;
  bm::Time now = bm::Time::fromUnix(1700000040 + static_cast<int64_t>(size % 7), 0);
  Result a = filters->audit->Check(now, e, Result());
  check(a.bits() == 0 || a.Audit());
  Result p = filters->pattern->Check(now, e, kSample);
  check(p == kSample || p == (kSample | kDrop));
  // Any text, valid or not, is matched whole by (?s)^.*$.
  check(filters->any->Check(now, e, kSample) == kSample);
  return 0;
}
