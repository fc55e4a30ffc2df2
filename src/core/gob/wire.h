// The primitives of Go's encoding/gob wire format: unsigned and signed integers, floats, byte
// strings, the growable output buffer, the bounds-checked message reader, and the wire type
// definitions (`wireType`) a stream sends before the first value of each type.
//
// Unsigned integers below 128 take one byte; larger ones a byte holding minus their byte count
// and then their big-endian bytes. Signed integers are zig-zagged with the low bit meaning
// "complement". A float is its IEEE bits byte-reversed, sent as an unsigned integer. Texts and
// byte strings are a length and then the bytes. Everything here is single-threaded.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace bm::gob {

// The predefined type ids; a stream's own types start at kFirstUserId.
inline constexpr int32_t kBoolId = 1;
inline constexpr int32_t kIntId = 2;
inline constexpr int32_t kUintId = 3;
inline constexpr int32_t kFloatId = 4;
inline constexpr int32_t kBytesId = 5;
inline constexpr int32_t kStringId = 6;
inline constexpr int32_t kComplexId = 7;
inline constexpr int32_t kInterfaceId = 8;
inline constexpr int32_t kFirstUserId = 64;

// The float as the wire carries it (and back).
inline uint64_t floatBits(double d) { return __builtin_bswap64(std::bit_cast<uint64_t>(d)); }
inline double floatFromBits(uint64_t v) { return std::bit_cast<double>(__builtin_bswap64(v)); }

// The zig-zag form of a signed integer (and back).
inline uint64_t intBits(int64_t v) {
  return v < 0 ? (~static_cast<uint64_t>(v) << 1) | 1 : static_cast<uint64_t>(v) << 1;
}
inline int64_t intFromBits(uint64_t x) {
  return (x & 1) != 0 ? static_cast<int64_t>(~(x >> 1)) : static_cast<int64_t>(x >> 1);
}

// How many bytes the unsigned integer takes on the wire.
inline size_t uintSize(uint64_t v) {
  return v < 128 ? 1 : 1 + (71 - static_cast<size_t>(std::countl_zero(v))) / 8;
}

// An append-only byte buffer that keeps its capacity across clear(): after the first few uses it
// no longer allocates.
class Buffer {
 public:
  void clear() { len_ = 0; }
  size_t size() const { return len_; }
  const uint8_t* data() const { return buf_.data(); }
  uint8_t* mutableData() { return buf_.data(); }
  std::span<const uint8_t> view() const { return {buf_.data(), len_}; }
  std::string_view text() const { return {reinterpret_cast<const char*>(buf_.data()), len_}; }

  // Room for `n` more bytes; answers where they go and counts them as written.
  uint8_t* extend(size_t n) {
    if (buf_.size() - len_ < n) {
      grow(n);
    }
    uint8_t* p = buf_.data() + len_;
    len_ += n;
    return p;
  }
  // Drops written bytes from the end.
  void truncate(size_t len) { len_ = len; }

  void putByte(uint8_t b) { *extend(1) = b; }
  void putUint(uint64_t v) {
    if (v < 128) {
      putByte(static_cast<uint8_t>(v));
      return;
    }
    size_t n = uintSize(v) - 1;
    uint8_t* p = extend(n + 1);
    p[0] = static_cast<uint8_t>(256 - n);
    for (size_t i = n; i > 0; --i) {
      p[i] = static_cast<uint8_t>(v);
      v >>= 8;
    }
  }
  void putInt(int64_t v) { putUint(intBits(v)); }
  void putFloat(double d) { putUint(floatBits(d)); }
  // A length and then the bytes: a text or a byte string.
  void putBytes(std::string_view s) {
    putUint(s.size());
    append(s.data(), s.size());
  }
  void append(const void* p, size_t n) {
    if (n != 0) {
      std::memcpy(extend(n), p, n);
    }
  }

 private:
  void grow(size_t n);

  std::vector<uint8_t> buf_;
  size_t len_ = 0;
};

// Reads one message's bytes. Every read is checked against what is left; a failed read records
// its error (the first one) and answers false.
class Reader {
 public:
  Reader() = default;
  explicit Reader(std::span<const uint8_t> bytes)
      : p_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  size_t left() const { return static_cast<size_t>(end_ - p_); }
  bool empty() const { return p_ == end_; }
  const uint8_t* pos() const { return p_; }

  bool readUint(uint64_t& out) {
    if (p_ == end_) {
      return fail("unexpected EOF");
    }
    uint8_t b = *p_++;
    if (b < 128) {
      out = b;
      return true;
    }
    return readLongUint(b, out);
  }
  bool readInt(int64_t& out) {
    uint64_t x = 0;
    if (!readUint(x)) {
      return false;
    }
    out = intFromBits(x);
    return true;
  }
  // A length that must fit in what is left, then that many bytes. `what` names the value in the
  // error text.
  bool readBytes(std::string_view& out, std::string_view what);
  bool skip(size_t n) {
    if (n > left()) {
      return fail("unexpected EOF");
    }
    p_ += n;
    return true;
  }

  bool fail(std::string text) {
    if (error_.empty()) {
      error_ = std::move(text);
    }
    p_ = end_;
    return false;
  }
  const std::string& error() const { return error_; }

 private:
  bool readLongUint(uint8_t b, uint64_t& out);

  const uint8_t* p_ = nullptr;
  const uint8_t* end_ = nullptr;
  std::string error_;
};

// The kinds of type a stream can define.
enum class WireKind : uint8_t {
  kNone,  // a definition that set none of the kinds
  kArray,
  kSlice,
  kStruct,
  kMap,
  kGobEncoder,
  kBinaryMarshaler,
  kTextMarshaler,
};

struct WireField {
  std::string name;
  int32_t id = 0;

  bool operator==(const WireField&) const = default;
};

// One type definition: a kind, its common part (name and id) and what the kind adds.
struct WireType {
  WireKind kind = WireKind::kNone;
  std::string name;
  int32_t id = 0;
  int32_t elem = 0;  // array, slice and map elements
  int32_t key = 0;   // map keys
  int64_t len = 0;   // array length
  std::vector<WireField> fields;

  bool operator==(const WireType&) const = default;
};

// Writes the definition's `wireType` value (without the message framing or the type id).
void putWireType(Buffer& out, const WireType& type);
// Reads one `wireType` value.
bool readWireType(Reader& in, WireType& out);

// Appends one whole message: the body's length and then the body.
void putMessage(Buffer& out, std::span<const uint8_t> body);

}  // namespace bm::gob
