// A small program the profile tests run: it makes the situation its first argument names, writes
// that profile's snapshot to the file its second argument names, and exits 0 ("block" also prints
// "waited NS", how long the send waited).
//   block         a thread waits about 50 ms to send on a full Chan
//   mutex         two threads fight over one bm::Mutex
//   threadcreate  three threads started through goPlain
//   goroutine     a thread parked on a Done until the snapshot is taken
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/base/chan.h"
#include "core/base/done.h"
#include "core/base/mutex.h"
#include "core/base/process.h"
#include "core/base/task.h"
#include "core/rtprof/rtprof.h"

// Not file-local, and never inlined: the profiles name only exported functions.
[[gnu::noinline]] void sendIntoFullChan(bm::Chan<int>& ch) {
  (void)ch.send(2);
  asm volatile("" ::: "memory");
}

[[gnu::noinline]] void fightOverMutex(bm::Mutex& mu, unsigned long& counter, const bm::Done& start,
                                      const std::atomic<bool>& stop) {
  start.wait();
  while (!stop.load(std::memory_order_relaxed)) {
    std::lock_guard<bm::Mutex> lock(mu);
    for (int j = 0; j < 200; ++j) {
      counter = counter * 31 + static_cast<unsigned>(j);  // a critical section of a microsecond
    }
  }
  asm volatile("" ::: "memory");
}

[[gnu::noinline]] std::vector<std::jthread> startThreeWorkers(bm::Done& stop) {
  std::vector<std::jthread> out;
  for (int i = 0; i < 3; ++i) {
    out.push_back(bm::goPlain("worker", [&stop] { stop.wait(); }));
  }
  return out;
}

[[gnu::noinline]] void parkedInKnownPlace(bm::Done& stop, bm::Done& parked) {
  parked.close();
  stop.wait();
  asm volatile("" ::: "memory");  // keeps this frame: no tail call into the wait
}

namespace {

int write(const std::string& type, const char* path) {
  std::optional<std::string> bytes = bm::rtprof::WriteProfile(type);
  if (!bytes || bytes->empty()) {
    return 1;
  }
  FILE* f = std::fopen(path, "wbe");
  if (f == nullptr) {
    return 1;
  }
  bool ok = std::fwrite(bytes->data(), 1, bytes->size(), f) == bytes->size();
  return std::fclose(f) == 0 && ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    return 2;
  }
  const std::string mode = argv[1];
  if (mode == "block") {
    bm::rtprof::SetBlockProfileRate(10);
    bm::Chan<int> ch(1);
    (void)ch.send(1);
    // How long the send really waited, which a loaded machine can make longer than the 50 ms.
    std::chrono::nanoseconds waited{};
    std::jthread sender = bm::goPlain("sender", [&] {
      const auto t0 = std::chrono::steady_clock::now();
      sendIntoFullChan(ch);
      waited = std::chrono::steady_clock::now() - t0;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (void)ch.recv();
    sender.join();
    bm::rtprof::SetBlockProfileRate(0);
    std::printf("waited %lld\n", static_cast<long long>(waited.count()));
  } else if (mode == "mutex") {
    bm::rtprof::SetMutexProfileFraction(10);
    bm::Mutex mu;
    unsigned long counter = 0;
    bm::Done start;
    std::atomic<bool> stop{false};
    // One lambda for both threads: one stack. They fight for 200 ms, from the same moment.
    auto fight = [&] { fightOverMutex(mu, counter, start, stop); };
    {
      std::jthread a = bm::goPlain("fighter", fight);
      std::jthread b = bm::goPlain("fighter", fight);
      start.close();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      stop = true;
    }
    int rc = write(mode, argv[2]);
    bm::rtprof::SetMutexProfileFraction(0);
    return rc;
  } else if (mode == "threadcreate") {
    bm::Done stop;
    std::vector<std::jthread> workers = startThreeWorkers(stop);
    stop.close();
  } else if (mode == "goroutine") {
    bm::Done stop;
    bm::Done parked;
    std::jthread t = bm::goPlain("parked", [&] { parkedInKnownPlace(stop, parked); });
    parked.wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // into its wait
    int rc = write(mode, argv[2]);
    stop.close();
    return rc;
  } else {
    return 2;
  }
  return write(mode, argv[2]);
}
