#include "agents/common/connector_table.h"

#include <utility>

namespace bm::common {

namespace {

// A conversation's State. The table's State refuses (with a panic) any change after Exit; a
// conversation whose connection is torn down may still report once more while it unwinds, and
// that late report must not end the connector, so it is dropped here.
class TableState final : public CheckinState {
 public:
  explicit TableState(std::shared_ptr<checkin::State> state) : state_(std::move(state)) {}

  void Ok() override {
    if (!state_->hasExited()) {
      state_->Ok();
    }
  }
  void Warn(std::string_view event) override {
    if (!state_->hasExited()) {
      state_->Warn(std::string(event));
    }
  }
  void Error(std::string_view event) override {
    if (!state_->hasExited()) {
      state_->Error(std::string(event));
    }
  }
  void Exit() override {
    if (!state_->hasExited()) {
      state_->Exit();
    }
  }

 private:
  std::shared_ptr<checkin::State> state_;
};

}  // namespace

TableCheckin::TableCheckin(checkin::Table* table)
    : table_(table != nullptr ? *table : checkin::processTable()) {}

std::string TableCheckin::Update(std::string_view task, std::string_view status,
                                 std::string_view event) {
  return table_.Update(std::string(task), status, std::string(event));
}

std::unique_ptr<CheckinState> TableCheckin::Start(std::string_view task) {
  return std::make_unique<TableState>(table_.Start(std::string(task)));
}

}  // namespace bm::common
