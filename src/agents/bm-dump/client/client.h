// The capture helper's permission check. An unprivileged agent captures through a helper program
// that holds the capture capability; before relying on it the start-up checks that its mode gives
// no right beyond "rwxr-xr--" (its group may not write it; others may neither write nor run it).
//
// The check opens the program (following links) and judges the open file, and the answer keeps
// that descriptor: the capture helper is later run from it (execveat with AT_EMPTY_PATH), so the
// program checked is the program run even when the path is replaced in between.
//
// Called on the main flow during start-up; the answer is handed to the capture-helper sniffer.
#pragma once

#include <string>
#include <utility>

#include "core/base/process.h"
#include "core/base/result.h"

namespace bm::bm_dump::client {

// The largest set of rights the helper may have.
inline constexpr const char* kMaxHelperPermissions = "rwxr-xr--";

// A helper that passed the check: its path and an O_PATH, close-on-exec descriptor of the file
// that was checked. Move-only; the descriptor is closed with it.
class CheckedExecutable {
 public:
  CheckedExecutable(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }

 private:
  std::string path_;
  UniqueFd fd_;
};

// The nine permission characters of a mode ("rwxr-x---").
std::string PermissionText(unsigned mode);

// Opens `path` and checks its mode. Errors: `Could not stat() file "<path>": stat <path>: <reason>`
// and `File permissions for "<path>" are "<rwx...>" and that's more permissive than "rwxr-xr--"`.
Result<CheckedExecutable> CheckExePermissions(const std::string& path);

}  // namespace bm::bm_dump::client
