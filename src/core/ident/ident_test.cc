#include "core/ident/ident.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace bm::ident {
namespace {

std::string hex(const Md5Sum& sum) {
  std::string out;
  for (uint8_t b : sum) {
    out += fmt::format("{:02x}", b);
  }
  return out;
}

// Expected identifiers computed with Python's hashlib, e.g.
//   python3 -c 'import hashlib;print(hashlib.md5(b"get k").hexdigest()[:16])'
TEST(IdentTest, IdentifierVectors) {
  struct Case {
    std::string in;
    uint64_t id;
  };
  const std::vector<Case> cases = {
      {"abc", 0x900150983cd24fb0},
      {"ping", 0xdf911f0151f9ef02},
      {"get k", 0x693b1fbfe9bbab62},
      {"get ?", 0x06c92d602b395243},
      {"set user:? ? ex ?", 0xf4e48e604a069a1c},
      {"set user:?:name ? ex ?", 0x2c1a20ab1b2099b9},
      {"auth ?", 0xc09677b98b5861f4},
      {"config get save", 0x5e3fb69f60695f83},
      {"get caf\xC3?", 0xb3ed074068d93b6d},
      {"", 0xd41d8cd98f00b204},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(IDFromString(c.in), c.id);
    std::vector<uint8_t> bytes(c.in.begin(), c.in.end());
    EXPECT_EQ(IDFromBytes(bytes), c.id);
  }
  EXPECT_EQ(IDFromString("abc"), 10376663631224000432ULL);
}

TEST(IdentTest, Md5MatchesRfc1321Suite) {
  struct Case {
    std::string in;
    std::string sum;
  };
  const std::vector<Case> cases = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {[] {
         std::string s;
         for (int i = 0; i < 8; ++i) {
           s += "1234567890";
         }
         return s;
       }(),
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(hex(md5(c.in)), c.sum);
  }
}

// Every length around the one- and two-block boundaries and several blocks, against OpenSSL.
TEST(IdentTest, Md5MatchesOpenSsl) {
  EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  ASSERT_NE(md, nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::mt19937 rng(12);
  std::vector<uint8_t> data;
  for (size_t len = 0; len <= 300; ++len) {
    SCOPED_TRACE(len);
    data.resize(len);
    for (auto& b : data) {
      b = static_cast<uint8_t>(rng());
    }
    Md5Sum want{};
    unsigned int out_len = 0;
    ASSERT_EQ(EVP_DigestInit_ex(ctx, md, nullptr), 1);
    ASSERT_EQ(EVP_DigestUpdate(ctx, data.data(), data.size()), 1);
    ASSERT_EQ(EVP_DigestFinal_ex(ctx, want.data(), &out_len), 1);
    ASSERT_EQ(out_len, 16u);
    EXPECT_EQ(hex(md5(data)), hex(want));
  }
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
}

}  // namespace
}  // namespace bm::ident
