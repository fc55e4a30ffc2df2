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
#include <string_view>

namespace bm::ident {

class IdMemo {
 public:
  // IDFromString(text), from the table when the text was seen last in its slot.
  uint64_t idOf(std::string_view text);

  // Not a good hash, a quick one: the first and last eight bytes and the length. A collision
  // only costs a comparison and an MD5.
  static uint64_t quickHash(std::string_view s);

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

// IDFromString through the calling thread's own IdMemo.
uint64_t cachedIDFromString(std::string_view text);

}  // namespace bm::ident
