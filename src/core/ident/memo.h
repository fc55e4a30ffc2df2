// A memo of identifiers: IDFromString of a text is an MD5 over it, the costliest step of a query
// event, and a busy server repeats a few digest texts over and over. IdMemo keeps the identifiers
// of recent short texts in a small direct-mapped table keyed by a cheap hash and compared byte for
// byte on a hit, so a repeated text costs a comparison instead of an MD5. Its answer is always
// IDFromString's.
//
// An IdMemo is not shared between threads; cachedIDFromString uses one per thread. No allocation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "core/ident/ident.h"

namespace bm::ident {

class IdMemo {
 public:
  // IDFromString(text), from the table when the text was seen last in its slot.
  uint64_t idOf(std::string_view text) {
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

  // Not a good hash, a quick one: the first and last eight bytes and the length. A collision
  // only costs a comparison and an MD5.
  static uint64_t quickHash(std::string_view s) {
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

  // Texts longer than this are not kept.
  static constexpr size_t kMaxText = 46;

 private:
  static constexpr size_t kSlots = 256;
  struct Slot {
    uint64_t hash = 0;
    uint64_t id = 0;
    uint8_t len = 0xff;  // no kept text has this length: an empty slot never matches
    char text[kMaxText];
  };
  std::array<Slot, kSlots> slots_{};
};

// IDFromString through the calling thread's own IdMemo (inline: it is on the per-command path).
inline uint64_t cachedIDFromString(std::string_view text) {
  thread_local IdMemo memo;
  return memo.idOf(text);
}

}  // namespace bm::ident
