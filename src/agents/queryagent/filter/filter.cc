#include "agents/queryagent/filter/filter.h"

#include <algorithm>

namespace bm::queryagent::filter {

std::string Result::String() const {
  if (bits_ == 0) {
    return "[PASSTHROUGH]";
  }
  std::string out = "[";
  auto add = [&](bool on, const char* name) {
    if (!on) {
      return;
    }
    if (out.size() > 1) {
      out += '|';
    }
    out += name;
  };
  add(Drop(), "DROP");
  add(Sample(), "SAMPLE");
  add(Important(), "IMPORTANT");
  add(Unimportant(), "UNIMPORTANT");
  add(Audit(), "AUDIT");
  add(RateLimited(), "RATELIMITED");
  out += ']';
  return out;
}

FilterPtr Dummy() {
  static const FilterPtr* dummy = new FilterPtr(std::make_shared<DummyFilter>());
  return *dummy;
}

bool isDummy(const Filter& f) { return dynamic_cast<const DummyFilter*>(&f) != nullptr; }

FilterChain NewFilterChain(std::vector<FilterPtr> filters) {
  std::erase_if(filters, [](const FilterPtr& f) { return f == nullptr || isDummy(*f); });
  return FilterChain(std::move(filters));
}

}  // namespace bm::queryagent::filter
