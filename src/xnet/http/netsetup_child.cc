// A small program on the network set-up that tests run where the environment or the network
// namespace must differ from their own: netsetup_child PROXY_URI OVERRIDE_OS_CERTS(0|1)
// SKIP_CERTS(0|1) URL. It runs the set-up from its own environment, then one POST through the
// default client, and prints the answer's status or the error on one line. Exit code 4 when the
// set-up fails, else 0.
#include <cstdio>
#include <string>

#include "xnet/http/http.h"
#include "xnet/http/netsetup.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s PROXY_URI OVERRIDE SKIP URL\n", argv[0]);
    return 2;
  }
  auto st = bm::xnet::NetSetup(argv[1], std::string(argv[2]) == "1", std::string(argv[3]) == "1");
  if (!st) {
    std::printf("bad proxy: %s\n", st.error().text().c_str());
    return 4;
  }
  auto u = bm::xnet::parseURL(argv[4]);
  if (!u) {
    std::printf("%s\n", u.error().text().c_str());
    return 0;
  }
  bm::xnet::http::Request req;
  req.method = "POST";
  req.url = *u;
  auto resp = bm::xnet::http::DefaultClient()->Do(req);
  std::printf("%s\n", resp ? resp->status.c_str() : resp.error().text().c_str());
  return 0;
}
