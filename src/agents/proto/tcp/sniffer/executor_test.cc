#include "agents/proto/tcp/sniffer/executor.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agents/proto/pcap/fixture/fixture.h"
#include "agents/proto/pcap/pcap.h"
#include "agents/proto/tcp/sniffer/dispatch.h"
#include "agents/proto/tcp/sniffer/testkit/test_rig.h"
#include "core/base/chan.h"
#include "core/base/wake_batch.h"

namespace bm::proto::tcp::sniffer {
namespace {

namespace fx = pcap::fixture;

// Where the decoder calls with bytes happen: the threads that drove any connection.
struct Threads {
  std::mutex mu;
  std::set<std::thread::id> seen;
  size_t calls = 0;
  void note() {
    std::lock_guard<std::mutex> lock(mu);
    seen.insert(std::this_thread::get_id());
    ++calls;
  }
};

class ThreadNotingHandler final : public TcpConnectionHandler {
 public:
  explicit ThreadNotingHandler(Threads& t) : t_(t) {}
  void OnClear() override {}
  DecoderResponse OnRequest(bm::Time /*t*/, TcpReader* r) override {
    if (r != nullptr) {
      t_.note();
    }
    return DecoderResponse::DecoderConsumed;
  }
  void OnReset() override {}
  DecoderResponse OnResponse(bm::Time /*t*/, TcpReader* r) override {
    if (r != nullptr) {
      t_.note();
    }
    return DecoderResponse::DecoderConsumed;
  }

 private:
  Threads& t_;
};

// A capture file of kConns clients each sending kExchanges one-segment requests answered by the
// server, interleaved.
constexpr int kConns = 8;
constexpr int kExchanges = 300;

std::string writeCapture() {
  std::string path = ::testing::TempDir() + "/executor_test_" + std::to_string(getpid()) + ".pcap";
  fx::PcapFileWriter w(pcap::pkt::kLinkTypeEthernet);
  std::vector<uint32_t> cseq(kConns, 1000);
  std::vector<uint32_t> sseq(kConns, 9000);
  const std::string req = "*1\r\n$4\r\nPING\r\n";
  const std::string resp = "+PONG\r\n";
  int64_t usec = 0;
  for (int e = 0; e < kExchanges; e++) {
    for (int c = 0; c < kConns; c++) {
      fx::TcpFrame f;
      f.src = "10.0.0." + std::to_string(1 + c);
      f.dst = "10.9.9.9";
      f.sport = 40000;
      f.seq = cseq[c];
      f.ack = sseq[c];
      f.payload = req;
      w.add(0, usec++, fx::buildFrame(f));
      cseq[c] += req.size();
      std::swap(f.src, f.dst);
      std::swap(f.sport, f.dport);
      f.seq = sseq[c];
      f.ack = cseq[c];
      f.payload = resp;
      w.add(0, usec++, fx::buildFrame(f));
      sseq[c] += resp.size();
    }
  }
  EXPECT_TRUE(w.writeFile(path));
  return path;
}

// The capture road in async mode (every segment goes through its connection's task) over the
// file, on this thread, as the agent's capture runs it.
void replay(const std::string& path, Executor& exec, Threads& threads) {
  Chan<ConnectionState> events(1024);
  SnifferOptions o;
  o.device = "BMtestDEV";
  o.bindings = parseBindings({"10.9.9.9:6379"}).value();
  o.syncMode = CapSyncMode::kAsync;
  o.ConnectionEvent = &events;
  o.handlerFactory = [&threads] { return std::make_unique<ThreadNotingHandler>(threads); };
  o.executor = &exec;
  std::unique_ptr<TcpConnectionSniffer> s = TcpConnectionSniffer::New(std::move(o)).value();
  pcap::PcapOpen h = pcap::Pcap::OpenOffline(path);
  ASSERT_TRUE(h.err) << h.err.error().text();
  h.pcap->LoopWithCallbackAllocless(0, [&](TcpPacket& p) { return s->dispatchPacket(p); });
  s->closeAll();
  exec.waitIdle();
  EXPECT_EQ(s->activeAsyncConns(), 0);
}

// On one CPU every hand-off to another thread is a context switch: there the connection tasks run
// on the capture thread, and no worker is woken. With several CPUs they run on workers beside it
// (the capture thread serves a mailbox itself only when it finds it full and still waiting for a
// worker).
TEST(Executor, OneCpuRunsTheTasksOnTheCaptureThreadSeveralBesideIt) {
  const std::string path = writeCapture();
  for (bool cooperative : {true, false}) {
    SCOPED_TRACE(cooperative ? "one CPU" : "several CPUs");
    Executor::Options opts;
    opts.workers = 2;
    opts.cooperative = cooperative;
    Executor exec(opts);
    Threads threads;
    replay(path, exec, threads);
    // Every request and every answer reached its decoder.
    EXPECT_EQ(threads.calls, size_t{2 * kConns * kExchanges});
    const Executor::Stats st = exec.stats();
    const std::thread::id capture = std::this_thread::get_id();
    if (cooperative) {
      EXPECT_EQ(threads.seen, std::set<std::thread::id>{capture});
      EXPECT_EQ(st.workerWakeups, 0u);
      EXPECT_EQ(st.workerRuns, 0u);
      EXPECT_EQ(st.timerThreadRuns, 0u);
      EXPECT_GT(st.inlineRuns, 0u);
      EXPECT_EQ(exec.threadCount(), 1u);  // the timer thread only
    } else {
      EXPECT_GT(threads.seen.size() - threads.seen.count(capture), 0u)
          << "no task ran beside the capture thread";
      EXPECT_GT(st.workerRuns, 0u);  // woken, or found the work while spinning
    }
  }
  ::unlink(path.c_str());
}

// A target that records what it got, and can hold its flow inside a segment until released.
class HoldingTarget final : public MailboxTarget {
 public:
  void onSegment(std::unique_ptr<pcap::pkt::SavedPacket> segment) override {
    std::unique_lock<std::mutex> lock(mu);
    got.push_back(segment ? segment->packet().Payload.size() : SIZE_MAX);
    threads.insert(std::this_thread::get_id());
    entered = true;
    cv.notify_all();
    cv.wait(lock, [this] { return !hold; });
  }
  void onTimer() override {}
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;
  bool entered = false;
  std::vector<size_t> got;
  std::set<std::thread::id> threads;
};

std::unique_ptr<pcap::pkt::SavedPacket> segmentOf(size_t bytes) {
  const std::vector<uint8_t> payload(bytes, 'x');
  pcap::pkt::TcpPacket p;
  p.Payload = payload;
  return std::make_unique<pcap::pkt::SavedPacket>(p);
}

// With workers, a sender that finds a mailbox full while no worker has taken it serves it itself:
// with the only worker held inside another connection's segment, a run of sends larger than the
// mailbox still completes, in order, on the sender's thread.
TEST(Executor, FullMailboxWaitingForAWorkerIsServedBySender) {
  Executor::Options opts;
  opts.workers = 1;
  opts.manualTimers = true;
  Executor exec(opts);
  auto busy = std::make_shared<HoldingTarget>();
  busy->hold = true;
  auto busyBox = std::make_shared<Mailbox>(exec, 4, busy);
  ASSERT_TRUE(busyBox->send(segmentOf(1)));
  {
    std::unique_lock<std::mutex> lock(busy->mu);
    busy->cv.wait(lock, [&] { return busy->entered; });  // the only worker is held
  }
  auto target = std::make_shared<HoldingTarget>();
  auto box = std::make_shared<Mailbox>(exec, 2, target);
  for (size_t i = 1; i <= 10; i++) {
    ASSERT_TRUE(box->send(segmentOf(i)));
  }
  {
    std::lock_guard<std::mutex> lock(target->mu);
    // The sends beyond the first two made room by serving the mailbox on this thread.
    ASSERT_GE(target->got.size(), 8u);
    EXPECT_EQ(target->threads, std::set<std::thread::id>{std::this_thread::get_id()});
  }
  {
    std::lock_guard<std::mutex> lock(busy->mu);
    busy->hold = false;
    busy->cv.notify_all();
  }
  exec.waitIdle();
  std::vector<size_t> want;
  for (size_t i = 1; i <= 10; i++) {
    want.push_back(i);
  }
  std::lock_guard<std::mutex> lock(target->mu);
  EXPECT_EQ(target->got, want);
  EXPECT_GT(exec.stats().inlineRuns, 0u);
  busyBox->close();
  box->close();
}

// What a connection's events stage inside a batch is queued before its turn lets go of the
// mailbox: a task served by the capture thread inside its batch leaves nothing staged behind, so
// a worker that serves the mailbox next cannot queue the connection's later events first.
TEST(Executor, ATurnQueuesWhatItsEventsStagedBeforeItLetsGo) {
  struct StagingTarget final : MailboxTarget {
    std::vector<size_t> staged;
    std::vector<size_t> queued;
    void onSegment(std::unique_ptr<pcap::pkt::SavedPacket> segment) override {
      staged.push_back(segment->packet().Payload.size());
      EXPECT_TRUE(WakeBatch::stage(this, &StagingTarget::queue));
    }
    void onTimer() override {}
    static void queue(void* self) {
      auto* t = static_cast<StagingTarget*>(self);
      t->queued.insert(t->queued.end(), t->staged.begin(), t->staged.end());
      t->staged.clear();
    }
  };
  Executor exec(Executor::Options{.workers = 0, .manualTimers = true, .cooperative = true});
  auto target = std::make_shared<StagingTarget>();
  auto box = std::make_shared<Mailbox>(exec, 8, target);
  {
    WakeBatch batch;  // the capture thread's read
    for (size_t i = 1; i <= 3; i++) {
      ASSERT_TRUE(box->send(segmentOf(i)));
    }
    exec.runQueued();  // the task's turn, inside the read
    EXPECT_TRUE(target->staged.empty());
    EXPECT_EQ(target->queued, (std::vector<size_t>{1, 2, 3}));
  }
  box->close();
}

// Cooperatively the timer ladder is read by the capture thread when a batch ends: a connection's
// incomplete request is pushed out after 12.6 s of silence while only other connections' segments
// arrive, and no thread but the test's runs.
TEST(Executor, CooperativeTimersRunAtTheCaptureThreadsBatchEnds) {
  testkit::Rig r({.mode = CapSyncMode::kAsync, .cooperative = true});
  r.log.setScript([](const testkit::HandlerCall& c) {
    return c.hasReader && !c.bytes.ends_with("\r\n") ? DecoderResponse::DecoderNeedMore
                                                     : DecoderResponse::DecoderConsumed;
  });
  auto first = [&] {
    std::string out;
    for (const testkit::HandlerCall& c : r.log.calls()) {
      if (c.conn == 1) {
        out += (out.empty() ? "" : " ") + c.str();
      }
    }
    return out;
  };
  EXPECT_EQ(r.executor().threadCount(), 0u);
  r.c(1, 1000, 5000, "GET k");  // no batch open: the task runs at once
  const std::string before = "resp() reset req(GET k)";
  EXPECT_EQ(first(), before);
  uint32_t seq = 2000;
  auto batchWithAnotherConnection = [&] {
    WakeBatch batch;
    r.c(2, seq, 7000, "PING\r\n");
    seq += 6;
  };
  for (int ms : {200, 400, 800, 1600, 3200, 6399}) {
    r.clock.advance(ms * kMillisecond);
    batchWithAnotherConnection();
    EXPECT_EQ(first(), before) << "after another " << ms << " ms";
  }
  r.clock.advance(kMillisecond);  // 12.6 s of silence
  batchWithAnotherConnection();
  EXPECT_EQ(first(), before + " req(GET k) req()");
  EXPECT_EQ(r.executor().timersArmed(), 0u);
  const Executor::Stats st = r.executor().stats();
  EXPECT_EQ(st.workerRuns + st.timerThreadRuns + st.workerWakeups, 0u);
}

// The form follows the CPUs the process may use.
TEST(Executor, FormFollowsTheCpuAffinity) {
  cpu_set_t before;
  CPU_ZERO(&before);
  ASSERT_EQ(sched_getaffinity(0, sizeof(before), &before), 0);
  int first = -1;
  for (int i = 0; i < CPU_SETSIZE && first < 0; ++i) {
    if (CPU_ISSET(i, &before)) {
      first = i;
    }
  }
  ASSERT_GE(first, 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  // This thread's affinity is the one read: the agent sets it before any task runs.
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  const Executor::Options pinned = Executor::Options::forThisProcess(3);
  ASSERT_EQ(sched_setaffinity(0, sizeof(before), &before), 0);
  EXPECT_TRUE(pinned.cooperative);
  if (CPU_COUNT(&before) > 1) {
    const Executor::Options all = Executor::Options::forThisProcess(3);
    EXPECT_FALSE(all.cooperative);
    EXPECT_EQ(all.workers, 3u);
  }
}

}  // namespace
}  // namespace bm::proto::tcp::sniffer
