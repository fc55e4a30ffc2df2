#include "core/rtprof/stacks.h"

#include <dirent.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>

namespace bm::rtprof {
namespace {

constexpr size_t kSlots = 1024;  // threads one snapshot asks; the rest are listed without stack
constexpr uint32_t kSlotBits = 10;
static_assert(kSlots == (size_t{1} << kSlotBits));
// How long a snapshot waits for the threads' answers, all together.
constexpr auto kAnswerWait = std::chrono::milliseconds(200);

// A slot's state word: the snapshot's generation shifted by two, and the phase.
enum Phase : uint32_t { kIdle = 0, kWanted = 1, kFilling = 2, kFilled = 3 };
constexpr uint32_t state(uint32_t gen, Phase p) { return (gen << 2) | p; }

struct Slot {
  std::atomic<uint32_t> state{0};
  int depth = 0;
  std::array<void*, kMaxFrames + 4> frames{};
};

// Preallocated for the handler, which may neither allocate nor lock.
std::array<Slot, kSlots> slots;

// The generation travels in the signal's value beside the slot; 22 bits of it are compared.
constexpr uint32_t kGenMask = (1U << (32 - kSlotBits - 2)) - 1;

void stackHandler(int /*sig*/, siginfo_t* info, void* /*context*/) {
  const int saved_errno = errno;
  if (info->si_code == SI_QUEUE && info->si_pid == ::getpid()) {
    const auto value = static_cast<uint32_t>(info->si_value.sival_int);
    const uint32_t slot = value & (kSlots - 1);
    const uint32_t gen = value >> kSlotBits;
    Slot& s = slots[slot];
    uint32_t want = state(gen, kWanted);
    // Only the asked snapshot's slot is written: a late answer to an abandoned one is dropped.
    if (s.state.compare_exchange_strong(want, state(gen, kFilling), std::memory_order_acquire)) {
      s.depth = ::backtrace(s.frames.data(), static_cast<int>(s.frames.size()));
      s.state.store(state(gen, kFilled), std::memory_order_release);
    }
  }
  errno = saved_errno;
}

int signalNumber() { return SIGRTMIN + 6; }

void install() {
  // backtrace() loads the unwinder on first use, which must not happen inside the handler.
  void* warm[4];
  (void)::backtrace(warm, 4);
  struct sigaction sa {};
  sa.sa_sigaction = stackHandler;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  ::sigaction(signalNumber(), &sa, nullptr);
}

std::vector<pid_t> threadIds() {
  std::vector<pid_t> out;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(dir)) {
      if (e->d_name[0] != '.') {
        out.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
      }
    }
    ::closedir(dir);
  }
  return out;
}

std::string threadName(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// Whether the thread blocks the stack signal (its answer would never come).
bool blocksSignal(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("SigBlk:", 0) == 0) {
      unsigned long long mask = std::strtoull(line.c_str() + 7, nullptr, 16);
      return ((mask >> (signalNumber() - 1)) & 1) != 0;
    }
  }
  return false;
}

bool askThread(pid_t tid, uint32_t value) {
  siginfo_t info{};
  info.si_signo = signalNumber();
  info.si_code = SI_QUEUE;
  info.si_pid = ::getpid();
  info.si_uid = ::getuid();
  info.si_value.sival_int = static_cast<int>(value);
  return ::syscall(SYS_rt_tgsigqueueinfo, ::getpid(), tid, signalNumber(), &info) == 0;
}

std::mutex snapshot_mu;  // one snapshot at a time: the slots are shared
uint32_t generation = 0;

}  // namespace

int stackSignal() { return signalNumber(); }

std::vector<ProfileSample> threadStacks() {
  static std::once_flag installed;
  std::call_once(installed, install);
  std::lock_guard<std::mutex> lock(snapshot_mu);
  generation = (generation + 1) & kGenMask;
  const uint32_t gen = generation;
  const pid_t self = static_cast<pid_t>(::gettid());

  struct Thread {
    pid_t tid;
    int slot;  // -1: not asked
    std::vector<uintptr_t> stack;
  };
  std::vector<Thread> threads;
  for (pid_t tid : threadIds()) {
    threads.push_back({tid, -1, {}});
  }
  int next_slot = 0;
  for (Thread& t : threads) {
    if (t.tid == self) {
      std::array<void*, kMaxFrames + 4> frames{};
      int n = ::backtrace(frames.data(), static_cast<int>(frames.size()));
      for (int i = 1; i < n; ++i) {
        t.stack.push_back(reinterpret_cast<uintptr_t>(frames[static_cast<size_t>(i)]));
      }
      continue;
    }
    if (next_slot >= static_cast<int>(kSlots) || blocksSignal(t.tid)) {
      continue;
    }
    Slot& s = slots[static_cast<size_t>(next_slot)];
    s.state.store(state(gen, kWanted), std::memory_order_release);
    if (askThread(t.tid, static_cast<uint32_t>(next_slot) | (gen << kSlotBits))) {
      t.slot = next_slot++;
    } else {
      s.state.store(kIdle, std::memory_order_relaxed);  // the thread has ended
      t.tid = 0;
    }
  }

  // Wait for the answers; then take back the slots of threads that did not answer, waiting out
  // a handler that is writing one.
  const auto deadline = std::chrono::steady_clock::now() + kAnswerWait;
  for (Thread& t : threads) {
    if (t.slot < 0) {
      continue;
    }
    Slot& s = slots[static_cast<size_t>(t.slot)];
    while (s.state.load(std::memory_order_acquire) != state(gen, kFilled) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    uint32_t want = state(gen, kWanted);
    if (s.state.compare_exchange_strong(want, kIdle, std::memory_order_acquire)) {
      continue;  // abandoned: listed without a stack
    }
    while (s.state.load(std::memory_order_acquire) != state(gen, kFilled)) {
      std::this_thread::yield();
    }
    // Frame 0 is the handler, frame 1 the signal return trampoline.
    for (int i = 2; i < s.depth; ++i) {
      t.stack.push_back(reinterpret_cast<uintptr_t>(s.frames[static_cast<size_t>(i)]));
    }
    s.state.store(kIdle, std::memory_order_relaxed);
  }

  // Group threads with the same stack and name.
  std::map<std::tuple<std::vector<uintptr_t>, std::string>, int64_t> groups;
  for (const Thread& t : threads) {
    if (t.tid == 0) {
      continue;
    }
    ++groups[{t.stack, threadName(t.tid)}];
  }
  std::vector<ProfileSample> out;
  for (const auto& [key, n] : groups) {
    ProfileSample s;
    s.stack = std::get<0>(key);
    s.values = {n};
    s.labels = {{"thread", std::get<1>(key)}};
    if (s.stack.empty()) {
      s.labels.emplace_back("stack", "unavailable");
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace bm::rtprof
