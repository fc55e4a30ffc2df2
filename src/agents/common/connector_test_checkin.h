// For tests: a check-in table of the test's own behind the connector's check-in seam. It keeps
// each item's status, refining "Exited" by the previous status as the real table does, and every
// status an item went through. Any thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agents/common/connector_checkin.h"

namespace bm::common {

class TestCheckin final : public Checkin, public std::enable_shared_from_this<TestCheckin> {
 public:
  std::string Update(std::string_view task, std::string_view status,
                     std::string_view event) override {
    std::lock_guard<std::mutex> lock(mu_);
    std::string effective(status);
    if (status == "Exited") {
      const std::string& prev = status_[std::string(task)];
      if (prev.empty() || prev == "OK" || prev == "Started" || prev == "ExitedOK") {
        effective = "ExitedOK";
      } else if (prev == "Warn" || prev == "ExitedWarn") {
        effective = "ExitedWarn";
      }
    }
    status_[std::string(task)] = effective;
    events_[std::string(task)] = std::string(event);
    history_[std::string(task)].push_back(effective);
    return effective;
  }

  std::unique_ptr<CheckinState> Start(std::string_view task) override {
    (void)Update(task, "Started", "");  // the start needs no refining
    return std::make_unique<State>(shared_from_this(), std::string(task));
  }

  std::string status(const std::string& task) {
    std::lock_guard<std::mutex> lock(mu_);
    return status_[task];
  }
  std::vector<std::string> history(const std::string& task) {
    std::lock_guard<std::mutex> lock(mu_);
    return history_[task];
  }
  bool everWas(const std::string& task, const std::string& status) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& s : history_[task]) {
      if (s == status) {
        return true;
      }
    }
    return false;
  }

 private:
  class State final : public CheckinState {
   public:
    State(std::shared_ptr<TestCheckin> table, std::string name)
        : table_(std::move(table)), name_(std::move(name)) {}
    void Ok() override { (void)table_->Update(name_, "OK", ""); }
    void Warn(std::string_view event) override { (void)table_->Update(name_, "Warn", event); }
    void Error(std::string_view event) override { (void)table_->Update(name_, "Error", event); }
    void Exit() override { (void)table_->Update(name_, "Exited", ""); }

   private:
    std::shared_ptr<TestCheckin> table_;
    std::string name_;
  };

  std::mutex mu_;
  std::map<std::string, std::string> status_;
  std::map<std::string, std::string> events_;
  std::map<std::string, std::vector<std::string>> history_;
};

}  // namespace bm::common
