#include "agents/queries/fake_api_client.h"

#include <chrono>

namespace bm::queries {

api_client::CallResult FakeApiClient::BulkCreate(const std::vector<api_client::Query>& queries) {
  std::unique_lock<std::mutex> lock(mu_);
  calls_.push_back(queries);
  std::string answer;
  if (!script_.empty()) {
    answer = std::move(script_.front());
    script_.pop_front();
  }
  cv_.notify_all();
  if (holding_) {
    held_++;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !holding_; });
    held_--;
  }
  api_client::CallResult r;
  if (!answer.empty()) {
    r.status = Err(answer);
  } else {
    r.response = api_client::ApiResponse{"200 OK", 200, {}};
  }
  return r;
}

void FakeApiClient::failNext(const std::string& text) {
  std::lock_guard<std::mutex> lock(mu_);
  script_.push_back(text.empty() ? std::string("failed") : text);
}

void FakeApiClient::succeedNext() {
  std::lock_guard<std::mutex> lock(mu_);
  script_.emplace_back();
}

void FakeApiClient::hold() {
  std::lock_guard<std::mutex> lock(mu_);
  holding_ = true;
}

void FakeApiClient::release() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    holding_ = false;
  }
  cv_.notify_all();
}

bool FakeApiClient::waitCalls(size_t n, Duration timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return calls_.size() >= n; });
}

bool FakeApiClient::waitHeld(Duration timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return held_ > 0; });
}

std::vector<std::vector<api_client::Query>> FakeApiClient::calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

std::vector<size_t> FakeApiClient::batchSizes() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<size_t> out;
  for (const auto& c : calls_) {
    out.push_back(c.size());
  }
  return out;
}

}  // namespace bm::queries
