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
#include "core/base/done.h"
#include "core/base/process.h"

namespace {

using namespace bm::proto::tcp::sniffer;

void say(const std::string& line) { (void)bm::writeAll(STDOUT_FILENO, line + "\n"); }

std::mutex mu;
std::map<std::string, long> verbs;

class VerbHandler final : public TcpConnectionHandler {
 public:
  void OnClear() override {}
  void OnReset() override {}
  DecoderResponse OnRequest(bm::Time /*t*/, TcpReader* r) override {
    if (r == nullptr) {
      return DecoderResponse::DecoderConsumed;
    }
    std::string bytes;
    TcpReader peek(r->stream());
    peek.ix = r->ix;
    peek.offset = r->offset;
    for (auto s = peek.peekSpan(); !s.empty(); s = peek.peekSpan()) {
      bytes.append(reinterpret_cast<const char*>(s.data()), s.size());
      peek.consume(s.size());
    }
    // Whole RESP arrays of bulk strings; the first element of each is its verb.
    size_t at = 0;
    std::map<std::string, long> found;
    auto number = [&](char tag, long& v) {
      if (at >= bytes.size() || bytes[at] != tag) {
        return false;
      }
      size_t e = bytes.find("\r\n", at);
      if (e == std::string::npos) {
        return false;
      }
      v = std::atol(bytes.c_str() + at + 1);
      at = e + 2;
      return true;
    };
    while (at < bytes.size()) {
      long n = 0;
      if (!number('*', n)) {
        return DecoderResponse::DecoderNeedMore;
      }
      for (long i = 0; i < n; i++) {
        long len = 0;
        if (!number('$', len) || at + static_cast<size_t>(len) + 2 > bytes.size()) {
          return DecoderResponse::DecoderNeedMore;
        }
        if (i == 0) {
          std::string verb = bytes.substr(at, static_cast<size_t>(len));
          for (char& c : verb) {
            c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
          }
          found[verb]++;
        }
        at += static_cast<size_t>(len) + 2;
      }
    }
    std::lock_guard lock(mu);
    for (auto& [verb, n] : found) {
      if (verb == "ping" && verbs[verb] == 0) {
        say("ping");
      }
      verbs[verb] += n;
    }
    return DecoderResponse::DecoderConsumed;
  }
  DecoderResponse OnResponse(bm::Time /*t*/, TcpReader* /*r*/) override {
    return DecoderResponse::DecoderConsumed;
  }
};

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
  auto ended = std::make_shared<bm::Done>();
  capture::SnifferResult s = capture::NewTcpDumpHelper(
      *exe, argv[2], 8388608, 262144, true, 0, 0, true, 0,
      [] { return std::make_unique<VerbHandler>(); }, [ended] { ended->close(); });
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
  std::lock_guard lock(mu);
  for (auto& [verb, n] : verbs) {
    say(verb + " " + std::to_string(n));
  }
  bm::exitNow(0);
}
