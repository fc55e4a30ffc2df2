// The digest queue: tells the hosted API about each distinct query digest once. The
// sample-selection task offers the digest of every query event with QueueQueryDigest, which never
// waits: an identifier already seen only refreshes its place in a bounded LRU set of known
// identifiers; a new one is queued for the sender task, which sends at most one batch per tick of
// the shared ticker and adapts the batch size to the API's answers (doubling after three full
// batches while a backlog remains, halving on failure).
//
// Threads: QueueQueryDigest and String from any thread (in the agent, the sample-selection task);
// Close from any thread, once or more; the sender runs on its own plain thread started by
// NewDigestQueue. The LRU set is guarded by one mutex, taken by the offer and, after a failed
// batch, by the sender's eviction; records travel through a Chan.
//
// Ownership: the queue's state is shared between the handle and the sender, so the handle may be
// dropped at any time; the sender ends when its tick subscription ends. The ApiClient must outlive
// the sender (WaitSender tells when it has ended).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/queries/api_client.h"
#include "api-client/records.h"
#include "core/base/result.h"
#include "core/base/time.h"
#include "core/polytick/polytick.h"

namespace bm::queries {

using api_client::Query;
using Tags = std::map<std::string, std::vector<std::string>>;

// The answer of an offer.
enum class QueueStatus : uint8_t {
  kQueued = 1,  // new identifier, its record is queued for the sender
  kKnown = 2,   // known identifier, identifier 0 or an empty digest: nothing queued
  kFull = 3,    // no room in the queue: nothing queued and nothing remembered
};

// Reports a check-in status ("Started", "OK", "Error", "Exited") for a task name. None means the
// process's check-in table (checkin::Update); tests pass their own table or a recorder.
using CheckinFunc = std::function<void(std::string_view task, std::string_view status)>;

// The check-in item of the sender.
inline constexpr std::string_view kSenderTask = "SendDigestsToAPI";

class DigestQueue {
 public:
  struct State;
  explicit DigestQueue(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // Offers one digest; never waits. A known identifier costs one lock, one hash lookup and one
  // list move, and allocates nothing; the record is made only when it is about to be queued.
  QueueStatus QueueQueryDigest(uint64_t id, ts::Ts created, std::string_view type,
                               std::string_view digest,
                               const std::optional<Tags>& tags = std::nullopt);
  // Closes the record queue: at its next tick the sender sends all it holds in one call and ends.
  void Close();
  // Whether every record queued so far has been sent or given up (none waits in the queue or with
  // the sender). Once offers have stopped, a true answer stays true, and the sender's tick
  // subscription can end at once without losing a digest.
  bool AllSent() const;
  // "queue[<size>]:<waiting> lru[<capacity>]:{<ids newest first>}", for diagnostics. O(LRU size).
  std::string String() const;

  // Waits until the sender has ended; answers false when `deadline` came first.
  bool WaitSender(SteadyTime deadline) const;
  // How many ticks the sender has handled to the end (for tests stepping the ticker).
  uint64_t TicksHandled() const;
  // Waits until the sender has handled `n` ticks or ended; false when `deadline` came first.
  bool WaitTicksHandled(uint64_t n, SteadyTime deadline) const;

 private:
  std::shared_ptr<State> state_;
};

// The offer on a queue that may be none: no queue answers kKnown.
QueueStatus QueueQueryDigest(DigestQueue* q, uint64_t id, ts::Ts created, std::string_view type,
                             std::string_view digest,
                             const std::optional<Tags>& tags = std::nullopt);

// Makes a queue for `queueSize` records with an LRU set of `lruCapacity` identifiers and starts
// its sender on `ticks` (the "DigestQueue" subscription). Above obfuscation level 1 digests are
// sent empty. `quitFunc`, when set, is called as the sender ends. A queue size or LRU capacity
// outside 1 to 4294967295, a missing API client or subscription, or storage that cannot be had is
// answered as an error, with no sender started.
Result<std::shared_ptr<DigestQueue>> NewDigestQueue(int64_t queueSize, int64_t lruCapacity,
                                                    int obfuscation, ApiClient* api,
                                                    std::shared_ptr<polytick::Subscriber> ticks,
                                                    std::function<void()> quitFunc = nullptr,
                                                    CheckinFunc checkin = nullptr);

}  // namespace bm::queries
