// A program the unprivileged capture test runs as nobody, as the agent would capture without the
// right to: `helper_probe HELPER BINDING`. It checks the capture helper, captures through it and
// counts the commands it is handed. Standard output: "ready" once the run has registered, "ping"
// when the first PING came, then "<verb> <count>" for each verb once the helper's stream ended.
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "agents/bm-dump/client/client.h"
#include "agents/proto/tcp/sniffer/capture/capture.h"
#include "agents/proto/tcp/sniffer/capture/verb_counter.h"
#include "core/base/done.h"
#include "core/base/process.h"

namespace {

using namespace bm::proto::tcp::sniffer;

void say(const std::string& line) { (void)bm::writeAll(STDOUT_FILENO, line + "\n"); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    return 2;
  }
  auto exe = bm::bm_dump::client::CheckExePermissions(argv[1]);
  if (!exe) {
    say(exe.error().text());
    return 1;
  }
  static capture::testkit::VerbCounts verbs;
  verbs.onFirst = [](const std::string& verb) {
    if (verb == "ping") {
      say("ping");
    }
  };
  auto ended = std::make_shared<bm::Done>();
  capture::SnifferResult s =
      capture::NewTcpDumpHelper(*exe, argv[2], 8388608, 262144, true, 0, 0, true, 0,
                                capture::testkit::verbCounting(verbs), [ended] { ended->close(); });
  if (!s) {
    say(s.error().text());
    return 1;
  }
  std::thread([&] {
    (*s)->registered.wait();
    say("ready");
  }).detach();
  (*s)->Run(10000);
  ended->wait();  // the waiter has written the helper's outcome
  for (auto& [verb, n] : verbs.all()) {
    say(verb + " " + std::to_string(n));
  }
  bm::exitNow(0);
}
