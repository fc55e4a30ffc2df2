// WakeBatch: holds back, for the length of a batch of work on one thread, the wake-ups that this
// thread owes to threads parked elsewhere, and runs the work it was asked to do at the batch's end.
//
// A capture thread handles the frames of one libpcap read as a batch: every command it decodes goes
// to the query event queue, and without a batch each send that finds the consumer parked would wake
// it, which on one CPU costs a context switch per event. Inside a batch the first such send only
// notes the queue; the consumer is woken once, when the batch ends. Items are queued at once (a
// consumer that is running sees them); only the system call is held back.
//
// Held wake-ups go out early whenever the thread is about to wait itself (a full queue, a full
// mailbox), so a batch never waits on a thread that it has not woken. Work at the end (the tasks of
// a cooperative executor) runs before the last wake-ups go out, and may hold further ones.
//
// A batch may also hold work staged by its sends: runs of items kept on this thread to be queued
// in one send (a decoder's events, across the frames of a read). Staged work runs first: at the
// batch's end, before the end work and the wake-ups; whenever the thread is about to wait; and at
// flushStaged(), which a thread calls before another flow may act on what it staged from (a
// connection that moves to a task, a task's turn that ends), so that order is kept.
//
// Threads: all state is the calling thread's own. Batches nest; only the outermost one ends. The
// objects named in a batch must outlive it.
#pragma once

namespace bm {

class WakeBatch {
 public:
  using Fn = void (*)(void*);

  WakeBatch();
  ~WakeBatch();
  WakeBatch(const WakeBatch&) = delete;
  WakeBatch& operator=(const WakeBatch&) = delete;

  // Whether a batch is open on this thread.
  static bool open();
  // Holds back the wake-up fn(obj) until the batch ends or the thread waits; a pair already held is
  // held once. Answers false, holding nothing, when no batch is open: the caller wakes now.
  static bool holdWake(void* obj, Fn fn);
  // Runs fn(obj) on this thread when the outermost batch ends, once per pair. Answers false when
  // no batch is open.
  static bool atEnd(void* obj, Fn fn);
  // Holds fn(obj), which queues what this thread has staged, until the batch ends, the thread
  // waits or flushStaged() is called; a pair already held is held once. Answers false, holding
  // nothing, when no batch is open: the caller sends now.
  static bool stage(void* obj, Fn fn);
  // Runs the staged work now. Cheap when nothing is staged.
  static void flushStaged();
  // Runs the staged work and sends the held wake-ups now; for a thread about to wait. Work at the
  // end stays held.
  static void wakeNow();
};

}  // namespace bm
