#include "core/ident/memo.h"

#include <cstring>

#include "core/ident/ident.h"

namespace bm::ident {

uint64_t IdMemo::quickHash(std::string_view s) {
  uint64_t a = 0;
  uint64_t b = 0;
  if (s.size() >= 8) {
    std::memcpy(&a, s.data(), 8);
    std::memcpy(&b, s.data() + s.size() - 8, 8);
  } else {
    std::memcpy(&a, s.data(), s.size());
  }
  uint64_t h = (a ^ (b * 0x9e3779b97f4a7c15ULL) ^ s.size()) * 0xff51afd7ed558ccdULL;
  return h ^ (h >> 29);
}

uint64_t IdMemo::idOf(std::string_view text) {
  if (text.size() > kMaxText) {
    return IDFromString(text);
  }
  const uint64_t h = quickHash(text);
  Slot& s = slots_[h & (kSlots - 1)];
  if (s.hash == h && s.len == text.size() && std::memcmp(s.text, text.data(), s.len) == 0) {
    return s.id;
  }
  s.hash = h;
  s.len = static_cast<uint8_t>(text.size());
  std::memcpy(s.text, text.data(), text.size());
  s.id = IDFromString(text);
  return s.id;
}

uint64_t cachedIDFromString(std::string_view text) {
  thread_local IdMemo memo;
  return memo.idOf(text);
}

}  // namespace bm::ident
