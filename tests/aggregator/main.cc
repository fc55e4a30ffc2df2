// test-aggregator [--unix PATH] [--udp ADDR] [--text]: listens, prints "udp PORT" and/or
// "unix PATH" once ready, then one line per point on standard output, "<transport> <host> <ts>
// <name> <value> <type>". On SIGTERM (or SIGINT) it writes a summary on standard error and ends.
#include <fmt/format.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/text/float.h"
#include "tests/aggregator/test_aggregator.h"

int main(int argc, char** argv) {
  using bm::testagg::Options;
  Options opts;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--unix" && i + 1 < argc) {
      opts.unix_path = argv[++i];
    } else if (a == "--udp" && i + 1 < argc) {
      opts.udp_addr = argv[++i];
    } else if (a == "--text") {
      opts.text = true;
    } else {
      std::fprintf(stderr, "usage: test-aggregator [--unix PATH] [--udp ADDR] [--text]\n");
      return 2;
    }
  }
  if (opts.unix_path.empty() && opts.udp_addr.empty()) {
    std::fprintf(stderr, "test-aggregator: give --unix PATH and/or --udp ADDR\n");
    return 2;
  }
  // Signals are taken by sigwait below, so block them before the listener's thread exists.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  opts.on_points = [](const std::vector<bm::testagg::Point>& pts) {
    std::string out;
    for (const auto& p : pts) {
      fmt::format_to(std::back_inserter(out), "{} {} {} {} {} {}\n",
                     bm::testagg::transportName(p.transport), p.host, p.ts, p.name,
                     bm::text::FormatFloatV(p.value()), p.type);
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
  };
  auto agg = bm::testagg::TestAggregator::start(opts);
  if (!agg) {
    std::fprintf(stderr, "test-aggregator: %s\n", agg.error().text().c_str());
    return 1;
  }
  if (!opts.udp_addr.empty()) {
    std::printf("udp %u\n", static_cast<unsigned>((*agg)->udpPort()));
  }
  if (!opts.unix_path.empty()) {
    std::printf("unix %s\n", opts.unix_path.c_str());
  }
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  const bm::testagg::Counts c = (*agg)->counts();
  std::fprintf(
      stderr,
      "frames=%llu datagrams=%llu connections=%llu points=%llu malformed=%llu "
      "truncated=%llu\n",
      static_cast<unsigned long long>(c.frames), static_cast<unsigned long long>(c.datagrams),
      static_cast<unsigned long long>(c.connections), static_cast<unsigned long long>(c.points),
      static_cast<unsigned long long>(c.malformed), static_cast<unsigned long long>(c.truncated));
  std::fflush(stderr);
  _exit(0);
}
