// A program the lock tests run: `lock DIR NAME` writes "ok" or the error and ends; `hold DIR NAME`
// writes "locked" and keeps the lock until killed; `spawn DIR NAME` also starts `sleep 30` (its
// standard streams on /dev/null) and writes "locked <pid of sleep>".
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <string>

#include "agents/sys/locking/locking.h"
#include "core/base/process.h"

extern char** environ;

namespace {

void say(const std::string& line) { (void)bm::writeAll(STDOUT_FILENO, line + "\n"); }

[[noreturn]] void idle() {
  for (;;) {
    ::pause();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    return 2;
  }
  const std::string mode = argv[1];
  bm::Status locked = bm::sys::locking::LockProcess(argv[2], argv[3]);
  if (!locked) {
    say(locked.error().text());
    return 0;
  }
  if (mode == "lock") {
    say("ok");
    return 0;
  }
  if (mode == "hold") {
    say("locked");
    idle();
  }
  if (mode == "spawn") {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    for (int fd : {0, 1, 2}) {
      posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", O_RDWR, 0);
    }
    char sleep_path[] = "/bin/sleep";
    char seconds[] = "30";
    char* args[] = {sleep_path, seconds, nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, sleep_path, &fa, nullptr, args, environ) != 0) {
      return 3;
    }
    say("locked " + std::to_string(pid));
    idle();
  }
  return 2;
}
