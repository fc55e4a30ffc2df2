// The process's own argument list, and the overwriting of secrets in the argument memory that
// process listings (/proc/<pid>/cmdline, ps) read. The arguments are found without help from
// main: glibc's program_invocation_name points at the first byte of the original argument area,
// which is checked against /proc/self/cmdline before anything is written. Main flow only.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace bm::config {

class ProcessArgs {
 public:
  // Reads /proc/self/cmdline and locates the argument memory. When it cannot be located (the
  // program rewrote its arguments), the list is still answered and overwrite() does nothing.
  static ProcessArgs load();

  // The arguments after the program path.
  const std::vector<std::string>& args() const { return args_; }
  // True when the argument memory was located.
  bool writable() const { return !memory_.empty(); }

  // Overwrites `length` bytes at `offset` of argument `index` (of args()) with 'x', provided that
  // the memory still holds the bytes read at load. Answers whether it wrote.
  bool overwrite(size_t index, size_t offset, size_t length) const;

 private:
  std::vector<std::string> args_;
  std::vector<char*> memory_;  // one start address per entry of args_
};

}  // namespace bm::config
