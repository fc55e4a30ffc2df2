// What the IPC connector needs of the task check-in table: `Update` for the connector's own item
// and a `State` per conversation. The check-in table itself lives elsewhere; anything that offers
// these calls can stand in for it (the tests use a table of their own).
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace bm::common {

// One task's status in the table, changed from the task itself. Any thread.
class CheckinState {
 public:
  virtual ~CheckinState() = default;
  virtual void Ok() = 0;
  virtual void Warn(std::string_view event) = 0;
  virtual void Error(std::string_view event) = 0;
  // The task ends: "Exited", which the table refines by the last status.
  virtual void Exit() = 0;
};

// The table. Any thread.
class Checkin {
 public:
  virtual ~Checkin() = default;
  // Writes the item `task`; answers the status stored ("Exited" refined by the previous one).
  virtual std::string Update(std::string_view task, std::string_view status,
                             std::string_view event) = 0;
  // A new State for `task`, in status "Started".
  virtual std::unique_ptr<CheckinState> Start(std::string_view task) = 0;
};

}  // namespace bm::common
