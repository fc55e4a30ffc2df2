// The SOCKS5 client exchange against random peer bytes: the first byte picks the credentials and
// the target, the rest is what the proxy answers. Every run ends in success or an error.
#include <cstddef>
#include <cstdint>
#include <string>

#include "xnet/proxy/socks5_exchange.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  std::string user = (data[0] & 1) ? "user" : "";
  std::string target = (data[0] & 2) ? "name.example:443" : "127.0.0.1:80";
  std::string peer(reinterpret_cast<const char*>(data + 1), size - 1);
  auto ex = bm::xnet::proxy::Socks5Exchange::begin(user, "pw", "127.0.0.1:1080", target);
  if (!ex) {
    return 0;
  }
  size_t at = 0;
  for (int steps = 0; steps < 16; ++steps) {
    (void)ex->takeOutput();
    if (ex->done()) {
      break;
    }
    size_t n = ex->need();
    if (peer.size() - at < n) {
      (void)ex->readError("EOF");
      break;
    }
    auto st = ex->feed(std::string_view(peer).substr(at, n));
    at += n;
    if (!st) {
      break;
    }
  }
  return 0;
}
