// A program the tests run as another user: checks its argument and writes "ok" or the error.
#include <unistd.h>

#include <string>

#include "agents/bm-dump/client/client.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    return 2;
  }
  auto checked = bm::bm_dump::client::CheckExePermissions(argv[1]);
  std::string line = checked ? "ok\n" : checked.error().text() + "\n";
  return bm::writeAll(STDOUT_FILENO, line) ? 0 : 1;
}
