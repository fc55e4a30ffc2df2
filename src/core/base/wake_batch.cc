#include "core/base/wake_batch.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace bm {

namespace {

struct Held {
  void* obj;
  WakeBatch::Fn fn;
  bool operator==(const Held&) const = default;
};

struct State {
  int depth = 0;
  std::vector<Held> staged;
  std::vector<Held> wakes;
  std::vector<Held> ends;
};

State& state() {
  thread_local State s;
  return s;
}

bool hold(std::vector<Held>& list, void* obj, WakeBatch::Fn fn) {
  const Held h{obj, fn};
  if (std::find(list.begin(), list.end(), h) == list.end()) {
    list.push_back(h);
  }
  return true;
}

// Runs and empties a list, also what its work adds to it meanwhile; keeps the storage.
void runAll(std::vector<Held>& list) {
  while (!list.empty()) {
    std::vector<Held> run;
    run.swap(list);
    for (const Held& h : run) {
      h.fn(h.obj);
    }
    if (list.empty()) {
      run.clear();
      list.swap(run);
    }
  }
}

}  // namespace

WakeBatch::WakeBatch() { ++state().depth; }

WakeBatch::~WakeBatch() {
  State& s = state();
  if (s.depth > 1) {
    --s.depth;
    return;
  }
  // Still open while the end work runs, so that what it sends is held and woken once here.
  while (!s.staged.empty() || !s.ends.empty() || !s.wakes.empty()) {
    runAll(s.staged);
    runAll(s.ends);
    wakeNow();
  }
  s.depth = 0;
}

bool WakeBatch::open() { return state().depth > 0; }

bool WakeBatch::holdWake(void* obj, Fn fn) {
  State& s = state();
  return s.depth > 0 && hold(s.wakes, obj, fn);
}

bool WakeBatch::atEnd(void* obj, Fn fn) {
  State& s = state();
  return s.depth > 0 && hold(s.ends, obj, fn);
}

bool WakeBatch::stage(void* obj, Fn fn) {
  State& s = state();
  return s.depth > 0 && hold(s.staged, obj, fn);
}

void WakeBatch::flushStaged() { runAll(state().staged); }

void WakeBatch::wakeNow() {
  State& s = state();
  // What is staged goes first: its sends may owe wake-ups too. A staged send that waits comes back
  // here and finds the list taken.
  runAll(s.staged);
  runAll(s.wakes);
}

}  // namespace bm
