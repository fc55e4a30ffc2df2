// Prints CurrentProcessHasPrivileges for modes 0, 1 and 2 ("1 0 1"), for the privilege tests to run
// under other users and capability sets.
#include <cstdio>

#include "agents/sys/privileges.h"

int main() {
  std::printf("%d %d %d\n", bm::sys::CurrentProcessHasPrivileges(0) ? 1 : 0,
              bm::sys::CurrentProcessHasPrivileges(1) ? 1 : 0,
              bm::sys::CurrentProcessHasPrivileges(2) ? 1 : 0);
  return 0;
}
