#include "core/ident/ident.h"

#include <bit>
#include <cstring>

namespace bm::ident {
namespace {

// Per-round shift amounts and the sine-derived constants of RFC 1321.
constexpr uint32_t kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

inline uint32_t load32le(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) {
    v = __builtin_bswap32(v);
  }
  return v;
}

inline void store32le(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// One round step: a = b + rotl(a + f(b, c, d) + m + k, s).
#define BM_MD5_STEP(f, a, b, c, d, m, k, s) \
  a += f(b, c, d) + (m) + (k);              \
  a = std::rotl(a, s) + (b)

constexpr uint32_t fF(uint32_t b, uint32_t c, uint32_t d) { return d ^ (b & (c ^ d)); }
constexpr uint32_t fG(uint32_t b, uint32_t c, uint32_t d) { return c ^ (d & (b ^ c)); }
constexpr uint32_t fH(uint32_t b, uint32_t c, uint32_t d) { return b ^ c ^ d; }
constexpr uint32_t fI(uint32_t b, uint32_t c, uint32_t d) { return c ^ (b | ~d); }

void transform(uint32_t (&state)[4], const uint8_t* block) {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) {
    m[i] = load32le(block + 4 * i);
  }
  uint32_t a = state[0];
  uint32_t b = state[1];
  uint32_t c = state[2];
  uint32_t d = state[3];
  // The four rounds, fully unrolled; the message word of step i is m[g(i)] as RFC 1321 orders it.
#define BM_MD5_ROUND(f, g0, g1, g2, g3, i)                                          \
  BM_MD5_STEP(f, a, b, c, d, m[g0], kSine[i], static_cast<int>(kShift[i]));         \
  BM_MD5_STEP(f, d, a, b, c, m[g1], kSine[i + 1], static_cast<int>(kShift[i + 1])); \
  BM_MD5_STEP(f, c, d, a, b, m[g2], kSine[i + 2], static_cast<int>(kShift[i + 2])); \
  BM_MD5_STEP(f, b, c, d, a, m[g3], kSine[i + 3], static_cast<int>(kShift[i + 3]))
  BM_MD5_ROUND(fF, 0, 1, 2, 3, 0);
  BM_MD5_ROUND(fF, 4, 5, 6, 7, 4);
  BM_MD5_ROUND(fF, 8, 9, 10, 11, 8);
  BM_MD5_ROUND(fF, 12, 13, 14, 15, 12);
  BM_MD5_ROUND(fG, 1, 6, 11, 0, 16);
  BM_MD5_ROUND(fG, 5, 10, 15, 4, 20);
  BM_MD5_ROUND(fG, 9, 14, 3, 8, 24);
  BM_MD5_ROUND(fG, 13, 2, 7, 12, 28);
  BM_MD5_ROUND(fH, 5, 8, 11, 14, 32);
  BM_MD5_ROUND(fH, 1, 4, 7, 10, 36);
  BM_MD5_ROUND(fH, 13, 0, 3, 6, 40);
  BM_MD5_ROUND(fH, 9, 12, 15, 2, 44);
  BM_MD5_ROUND(fI, 0, 7, 14, 5, 48);
  BM_MD5_ROUND(fI, 12, 3, 10, 1, 52);
  BM_MD5_ROUND(fI, 8, 15, 6, 13, 56);
  BM_MD5_ROUND(fI, 4, 11, 2, 9, 60);
#undef BM_MD5_ROUND
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}
#undef BM_MD5_STEP

}  // namespace

Md5Sum md5(std::span<const uint8_t> data) {
  uint32_t state[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  const uint8_t* p = data.data();
  size_t left = data.size();
  while (left >= 64) {
    transform(state, p);
    p += 64;
    left -= 64;
  }
  // The tail, the 0x80 marker and the bit length fill one block, or two when the tail is over
  // 55 bytes.
  uint8_t tail[128] = {};
  if (left > 0) {
    std::memcpy(tail, p, left);
  }
  tail[left] = 0x80;
  size_t tail_len = left < 56 ? 64 : 128;
  uint64_t bits = static_cast<uint64_t>(data.size()) * 8;
  for (int i = 0; i < 8; ++i) {
    tail[tail_len - 8 + i] = static_cast<uint8_t>(bits >> (8 * i));
  }
  transform(state, tail);
  if (tail_len == 128) {
    transform(state, tail + 64);
  }
  Md5Sum out;
  for (int i = 0; i < 4; ++i) {
    store32le(out.data() + 4 * i, state[i]);
  }
  return out;
}

Md5Sum md5(std::string_view data) {
  return md5(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

uint64_t IDFromBytes(std::span<const uint8_t> b) {
  Md5Sum sum = md5(b);
  uint64_t id = 0;
  for (int i = 0; i < 8; ++i) {
    id = id << 8 | sum[i];
  }
  return id;
}

uint64_t IDFromString(std::string_view s) {
  return IDFromBytes(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

}  // namespace bm::ident
