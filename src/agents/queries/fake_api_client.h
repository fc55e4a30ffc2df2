// A scripted, in-process ApiClient for tests of the digest queue and of its users. It keeps a copy
// of every call's records, answers each call with the next scripted status (success once the
// script is used up), and can hold calls until the test releases them. Safe from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "agents/queries/api_client.h"
#include "core/base/time.h"

namespace bm::queries {

class FakeApiClient final : public ApiClient {
 public:
  api_client::CallResult BulkCreate(const std::vector<api_client::Query>& queries) override;

  // The next call fails with `text` (queued after earlier scripted answers).
  void failNext(const std::string& text);
  // The next call succeeds (to put a success between scripted failures).
  void succeedNext();
  // From now on each call waits, after its records were kept, until release().
  void hold();
  // Lets every held and later call go on.
  void release();

  // Waits until `n` calls have been made (held ones included); false after `timeout`.
  bool waitCalls(size_t n, Duration timeout = 20 * kSecond) const;
  // Waits until a call waits in hold(); false after `timeout`.
  bool waitHeld(Duration timeout = 20 * kSecond) const;
  // The records of every call so far, in call order.
  std::vector<std::vector<api_client::Query>> calls() const;
  // How many records each call held, in call order.
  std::vector<size_t> batchSizes() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::vector<api_client::Query>> calls_;
  std::deque<std::string> script_;  // empty text: success
  bool holding_ = false;
  size_t held_ = 0;
};

}  // namespace bm::queries
