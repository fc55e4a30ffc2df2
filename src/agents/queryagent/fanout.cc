#include "agents/queryagent/fanout.h"

#include <iterator>
#include <type_traits>

#include "core/base/process.h"
#include "core/base/task.h"
#include "core/base/wake_batch.h"
#include "log/log.h"

namespace bm::queryagent {

// A batch goes to an output in one batch send only while copying an event reference cannot throw;
// otherwise Chan sends the copies one at a time, each with its own wake-up.
static_assert(std::is_nothrow_copy_constructible_v<QueryEventPtr>);

namespace {

void logUnsent(size_t sent, size_t n) {
  if (sent < n && log::Enabled(log::DEBUG)) {
    for (size_t k = sent; k < n; k++) {
      log::Debugln("Fanout did not write to channel!");
    }
  }
}

}  // namespace

size_t offerDropping(EventChan& out, const std::vector<QueryEventPtr>& batch) {
  const size_t sent = out.trySendAll(batch.begin(), batch.end());
  logUnsent(sent, batch.size());
  return sent;
}

void fanOutLoop(EventChan& in, size_t capacity, const std::vector<std::shared_ptr<EventChan>>& out,
                size_t waiting) {
  std::vector<QueryEventPtr> batch;
  batch.reserve(capacity);
  for (;;) {
    batch.clear();
    const size_t n = in.recvAll(batch, capacity);
    if (n == 0) {
      for (const auto& o : out) {
        o->close();
      }
      return;
    }
    // The outputs' readers are woken once, after the whole batch is handed on: on one CPU a reader
    // woken by the first output would otherwise run before the others had their copies.
    WakeBatch wakes;
    for (size_t i = 0; i < out.size(); i++) {
      EventChan& o = *out[i];
      const bool last = i + 1 == out.size();
      if (i < waiting) {
        if (last) {
          (void)o.sendAll(std::make_move_iterator(batch.begin()),
                          std::make_move_iterator(batch.end()));
        } else {
          (void)o.sendAll(batch.begin(), batch.end());
        }
        continue;
      }
      const size_t sent = last ? o.trySendAll(std::make_move_iterator(batch.begin()),
                                              std::make_move_iterator(batch.end()))
                               : o.trySendAll(batch.begin(), batch.end());
      logUnsent(sent, n);
    }
  }
}

FanOutOutputs FanOut(EventChan& in, size_t capacity, size_t waiting, size_t dropping) {
  FanOutOutputs r;
  for (size_t i = 0; i < waiting + dropping; i++) {
    r.outputs.push_back(std::make_shared<EventChan>(capacity));
  }
  r.task = goPlain("fanOutLoop", [&in, capacity, outs = r.outputs, waiting] {
    // On one CPU the capture fills the input while this task waits its turn: whole batches.
    (void)batchOnOneCpu();
    fanOutLoop(in, capacity, outs, waiting);
  });
  return r;
}

}  // namespace bm::queryagent
