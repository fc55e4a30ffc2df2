#include "agents/snifferagent/readers.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "core/text/ascii.h"
#include "core/text/quote.h"
#include "core/text/sprint.h"
#include "core/text/strconv.h"
#include "log/log.h"
#include "xnet/ip.h"

namespace bm::snifferagent {

namespace {

std::vector<std::string_view> splitAll(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

}  // namespace

std::vector<std::string> parseIfaceBinding(std::string_view text, bool allowIPv6,
                                           const proto::pcap::devices::AddressSource& addrs) {
  std::vector<std::string> result;
  bool invalid = false;
  for (std::string_view item : splitAll(text, ',')) {
    const size_t colon = item.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == item.size()) {
      invalid = true;
      continue;
    }
    const std::string_view pattern = text::TrimSpace(item.substr(0, colon));
    const std::string_view port = text::TrimSpace(item.substr(colon + 1));
    if (pattern.empty() || port.empty()) {
      invalid = true;
      continue;
    }
    Result<int64_t> n = text::ParseInt(port, 10, 0);
    if (!n || *n < 1 || *n > 65534) {
      invalid = true;
      continue;
    }
    for (const xnet::IP& ip :
         proto::pcap::devices::SniffableDeviceIPs(std::string(pattern), allowIPv6, addrs)) {
      std::string bind =
          ip.is4() ? fmt::format("{}:{}", ip.str(), port) : fmt::format("[{}]:{}", ip.str(), port);
      if (std::find(result.begin(), result.end(), bind) == result.end()) {
        result.push_back(std::move(bind));
      }
    }
  }
  if (invalid) {
    log::Warnf("parseIfaceBinding: invalid interface/port in {}; result={}", text::Quote(text),
               text::Val(result));
  } else {
    log::Printf("parseIfaceBinding: {} -> {}", text::Quote(text), text::Val(result));
  }
  return result;
}

std::set<uint64_t> readDebugQueries(std::string_view text, std::vector<std::string>* warnings) {
  std::set<uint64_t> ids;
  for (std::string_view raw : splitAll(text, ' ')) {
    const std::string_view piece = text::TrimSpace(raw);
    if (piece.empty()) {
      continue;
    }
    if (Result<uint64_t> dec = text::ParseUint(piece, 10, 64); dec && *dec != 0) {
      ids.insert(*dec);
      continue;
    }
    Result<uint64_t> hex = text::ParseUint(piece, 16, 64);
    if (hex && *hex != 0 && piece.size() == 16) {
      ids.insert(*hex);
      continue;
    }
    if (warnings != nullptr) {
      warnings->push_back(fmt::format("debugQueries({}) parsing error for [{}]: {}", text, piece,
                                      hex ? std::string("<nil>") : hex.error().text()));
    }
  }
  return ids;
}

}  // namespace bm::snifferagent
