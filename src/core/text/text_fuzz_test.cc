// Feeds arbitrary bytes to every parser and quoting function of the kit: none may crash, hang or
// read outside its input; a parsed value must print back to a text that parses to it again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/text/ascii.h"
#include "core/text/duration.h"
#include "core/text/float.h"
#include "core/text/path.h"
#include "core/text/quote.h"
#include "core/text/strconv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace bm::text;
  std::string_view s(reinterpret_cast<const char*>(data), size);
  (void)ParseBool(s);
  for (int base : {0, 2, 10, 16, 36}) {
    (void)ParseInt(s, base, 64);
    (void)ParseUint(s, base, 32);
  }
  if (auto f = ParseFloat(s, 64); f.has_value() && *f == *f) {
    auto back = ParseFloat(FormatFloat(*f, 'g', -1), 64);
    if (!back.has_value() || *back != *f) {
      __builtin_trap();
    }
  }
  if (auto d = ParseDuration(s); d.has_value()) {
    auto back = ParseDuration(FormatDuration(*d));
    if (!back.has_value() || *back != *d) {
      __builtin_trap();
    }
  }
  (void)Quote(s);
  (void)TrimSpace(s);
  (void)Clean(s);
  return 0;
}
