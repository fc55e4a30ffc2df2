// The IPC connector's check-in on the agent's check-in table: its own item through Update, and a
// State per conversation. Any thread; the table must outlive the adapter and the states it made.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "agents/checkin/checkin.h"
#include "agents/common/connector_checkin.h"

namespace bm::common {

class TableCheckin final : public Checkin {
 public:
  // nullptr: the process's table.
  explicit TableCheckin(checkin::Table* table = nullptr);

  std::string Update(std::string_view task, std::string_view status,
                     std::string_view event) override;
  std::unique_ptr<CheckinState> Start(std::string_view task) override;

 private:
  checkin::Table& table_;
};

}  // namespace bm::common
