#include "core/gzip/gzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace bm::gzip {
namespace {

// What zlib's own gzip reader makes of it.
std::string gunzip(const std::string& gz) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  std::string out(1 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

TEST(Gzip, RoundTripsThroughZlibsReader) {
  std::string repetitive(100000, 'a');
  std::string binary;
  for (int i = 0; i < 4096; ++i) {
    binary += static_cast<char>((i * 7919) & 0xff);
  }
  for (const std::string& data : {std::string(), std::string("{\"a\":1}"), repetitive, binary}) {
    SCOPED_TRACE(data.size());
    std::optional<std::string> gz = compress(data);
    ASSERT_TRUE(gz.has_value());
    ASSERT_GE(gz->size(), 18u);  // a gzip header and trailer at least
    EXPECT_EQ(static_cast<unsigned char>((*gz)[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>((*gz)[1]), 0x8b);
    EXPECT_EQ(gunzip(*gz), data);
  }
}

}  // namespace
}  // namespace bm::gzip
