// Helpers that many tests share: a temporary directory, running commands and child processes, a
// free loopback port, bounded polling, and a redis-server of a test's own. For tests only; call
// from the test's thread. Nothing here depends on GoogleTest: failures come back as values (or, for
// TempDir, as an exception, which GoogleTest reports as a failed test).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace bm::testkit {

// A fresh directory /tmp/<prefix>.XXXXXX, removed with everything in it when destroyed.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "bm_test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The directory's absolute path.
  const std::string& path() const { return path_; }
  // The path of `name` inside the directory (which need not exist).
  std::string file(std::string_view name) const;
  // Writes `content` to `name` inside the directory (making its parent directories); its path.
  std::string write(std::string_view name, std::string_view content) const;

 private:
  std::string path_;
};

// The whole content of the file at `path`, read as bytes; empty when it cannot be read.
std::string slurp(const std::string& path);

// A command's standard output and exit code (128 + signal when killed, -1 when it could not run).
struct CommandResult {
  int exit_code = -1;
  std::string output;
};
// Runs `cmd` with /bin/sh and reads all it writes to standard output.
CommandResult runCommand(const std::string& cmd);

// The standard output of a command run by /bin/sh, whatever its exit code.
std::string runOutput(const std::string& cmd);

// Whether `name` is an executable file on PATH (or at `name` itself when it holds a slash).
bool haveProgram(std::string_view name);

// Whether process 1's network namespace cannot be read here (a sandbox that hides process 1).
bool processOneHidden();

// Where process 1's network namespace cannot be read (a sandbox that hides process 1), the agent
// has no namespace support by design. A root test of that support then runs itself again as
// process 1 of a private process-id namespace (`unshare --pid --fork --mount-proc`), whose process
// 1 it can read, and never returns. Elsewhere, inside such a rerun, or when unshare is missing or
// refused, it returns and the test goes on (and skips what it cannot test). Call it before any
// thread exists: from a static initializer of the test.
void rerunWhereProcessOneIsHidden();

// Starts `argv` (PATH), stdin/stdout on /dev/null or `stdout_fd`, stderr into `stderr_path` if set.
pid_t spawn(const std::vector<std::string>& argv, const std::string& stderr_path = "",
            int stdout_fd = -1);

// Sends `sig` to the child `pid` (nothing when it is not above 0) and reaps it.
void stopChild(pid_t pid, int sig);

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0 and released); 0 on error.
uint16_t freePort();

// Polls `cond` every `every` until it holds (true) or `deadline` passes (false); sleeps no later.
bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds deadline,
             std::chrono::milliseconds every = std::chrono::milliseconds(20));

// The arguments of a redis-server on 127.0.0.1:`port`, working in `dir`, that saves nothing.
std::vector<std::string> redisServerArgs(uint16_t port, const std::string& dir);

// Waits until the server that `cli -p port` reaches is process `pid`: the test's own redis-server.
bool waitForRedis(pid_t pid, uint16_t port, std::chrono::milliseconds deadline,
                  const std::string& cli = "redis-cli");

// A redis-server that startRedis started: pid -1 when none came up.
struct RedisServer {
  pid_t pid = -1;
  uint16_t port = 0;
};
// Starts `argsFor(port)` (redisServerArgs, or a variant of it) on a free port, stderr into
// `stderr_path`, and waits until it answers as itself, for at most `deadline` in all. Another
// test may take the port between freePort and the server's bind: the server then exits at once
// (and a server of that test may answer on the port in its place), so it is started again on
// another port, up to five times. A server that neither answers nor exits in time is killed.
RedisServer startRedis(const std::function<std::vector<std::string>(uint16_t)>& argsFor,
                       const std::string& stderr_path, std::chrono::milliseconds deadline);

}  // namespace bm::testkit
