// A program the live namespace tests run as the agent would run: it joins the namespace of the
// binding given, then reports what its threads see, one line each on standard output, and waits
// for the watchdog to end it.
//
//   netns_probe <bindings> <port>
//
// Exit code 3 when the join is refused ("refused" on standard output).
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "agents/proto/pcap/pcap.h"
#include "agents/sys/ps/netns.h"
#include "core/base/process.h"
#include "log/log.h"

namespace {

void say(const std::string& line) { bm::writeAll(STDOUT_FILENO, line + "\n"); }

std::string interfaceNames() {
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) {
    return "?";
  }
  std::string out;
  for (ifaddrs* a = all; a != nullptr; a = a->ifa_next) {
    std::string name = a->ifa_name;
    if (out.find("," + name + ",") == std::string::npos &&
        ("," + out).find("," + name + ",") == std::string::npos) {
      out += name + ",";
    }
  }
  ::freeifaddrs(all);
  return out;
}

// The process_id line of INFO server from the Redis server at 127.0.0.1:port.
std::string serverPid(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bm::UniqueFd sock(fd);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    return "connect failed";
  }
  bm::writeAll(fd, "INFO server\r\n");
  std::string got;
  char buf[4096];
  while (got.find("process_id:") == std::string::npos ||
         got.find('\n', got.find("process_id:")) == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) {
      return "no answer";
    }
    got.append(buf, static_cast<size_t>(n));
  }
  size_t at = got.find("process_id:");
  return got.substr(at, got.find('\r', at) - at);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: netns_probe <bindings> <port>\n");
    return 2;
  }
  bm::log::SetLevel(bm::log::INFO);
  int port = std::stoi(argv[2]);
  auto& ns = bm::sys::ps::processNamespaces();
  if (!bm::sys::ps::SetupNetNamespace(bm::sys::ps::ParseBindings(argv[1], false))) {
    say("refused");
    return 3;
  }
  say("joined " + std::to_string(ns.joinedPid()));
  say("main-ifaces " + interfaceNames());
  std::thread([] { say("host-ifaces " + interfaceNames()); }).join();
  say("inside " + ns.RunInNetNamespace([port] { return serverPid(port); }));
  say("ns-ifaces " + ns.RunInNetNamespace([] { return interfaceNames(); }));

  // A capture thread joins the namespace itself and sees traffic on the container's loopback.
  std::thread([port] {
    bm::sys::ps::SetDefaultNetNamespace()();
    bm::proto::pcap::PcapOpen open = bm::proto::pcap::Pcap::Create("lo");
    if (!open.err || !open.pcap) {
      say("capture failed " + (open.err ? std::string("no handle") : open.err.error().text()));
      return;
    }
    auto& p = *open.pcap;
    // Both only fail on an active handle; Activate below reports a handle that is unusable.
    (void)p.SetSnaplen(65535);
    (void)p.SetTimeout(100);
    if (auto st = p.Activate(); !st) {
      say("capture failed " + st.error().text());
      return;
    }
    if (auto f = p.Setfilter("tcp port " + std::to_string(port)); !f) {
      say("capture failed " + f.error().text());
      return;
    }
    say("capturing");
    int seen = 0;
    p.LoopWithCallbackAllocless(0, [&](bm::proto::pcap::TcpPacket& pkt) {
      if (pkt.Dest == port && !pkt.Payload.empty()) {
        ++seen;
      }
      return seen > 0;
    });
    say("captured " + std::to_string(seen));
  }).join();
  while (true) {
    ::pause();
  }
}
