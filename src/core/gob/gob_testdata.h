// For the codec's tests and benchmark: the sample of the golden vectors and hex texts of bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "agents/common/query_sample.h"

namespace bm::gob::testdata {

// The sample whose stream Go 1.19 wrote for the golden vectors.
inline common::QuerySample firstSample() {
  common::QuerySample s;
  s.Query = 0x900150983cd24fb0;
  s.Origin = "10.0.0.1:5555";
  s.Host = 42;
  s.Ts = 1600000000;
  s.Latency = 0.000123;
  s.Text = "get foo";
  return s;
}

inline std::string hex(std::string_view b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

inline std::string str(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace bm::gob::testdata
