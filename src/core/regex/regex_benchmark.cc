// The wrapper's match on a 100-byte text: valid (matched in place) and with one invalid byte
// (sanitised into the reused buffer first), and the validity check alone.
#include <benchmark/benchmark.h>

#include <string>

#include "core/regex/regex.h"

namespace bm::regex {
namespace {

std::string text100() {
  std::string t = "set session:4c1f9a0e7b2d user=alice@example.com ttl=3600 ";
  while (t.size() < 100) {
    t += "payload ";
  }
  t.resize(100);
  return t;
}

void BM_ValidUTF8(benchmark::State& state) {
  std::string t = text100();
  for (auto _ : state) {
    benchmark::DoNotOptimize(ValidUTF8(t));
  }
}
BENCHMARK(BM_ValidUTF8);

void matchOn(benchmark::State& state, const std::string& t) {
  auto re = Regexp::Compile("secret|password|token=[0-9a-f]+");
  if (!re) {
    state.SkipWithError(re.error().text().c_str());
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(re->MatchString(t));
  }
}

void BM_MatchValid100(benchmark::State& state) { matchOn(state, text100()); }
BENCHMARK(BM_MatchValid100);

void BM_MatchInvalidByte100(benchmark::State& state) {
  std::string t = text100();
  t[50] = '\xff';
  matchOn(state, t);
}
BENCHMARK(BM_MatchInvalidByte100);

}  // namespace
}  // namespace bm::regex
