#include "core/base/task.h"

#include <pthread.h>

namespace bm {

void setThreadName(const std::string& name) {
  std::string short_name = name.substr(0, 15);
  pthread_setname_np(pthread_self(), short_name.c_str());
}

void dieOfPanic(const std::exception_ptr& error) {
  writePanicReport(error);
  exitNow(2);
}

}  // namespace bm
