// The rotating log file: appends to one path, opens a new file when the old one was moved or
// deleted, renames the file to a time-stamped backup (name.YYYYMMDD.HHMM[.N], UTC) when a write
// would make it larger than MaxSize, keeps at most MaxBackups backups, and can point the process's
// standard output and standard error at the file.
//
// A writer has no lock of its own: the logger's line writer serialises every call. Output written
// straight to the captured descriptors bypasses the size check and follows the file after the next
// reopen.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/process.h"
#include "core/base/result.h"
#include "core/base/time.h"

namespace bm::log::logfile {

struct Options {
  // Size limit in bytes; 0 or less: never rotate.
  int64_t MaxSize = 0;
  // Number of backups to keep; less than 1: keep all.
  int MaxBackups = 0;
  // Point standard error (descriptor 2) at the file.
  bool CaptureStderr = false;
  // Point standard output (descriptor 1) at the file.
  bool CaptureStdout = false;
};

// One backup found next to the log file: its time stamp ("20221216.1218") and counter (0 when the
// name has none).
struct Backup {
  std::string path;
  std::string ts;
  int64_t index = 0;
};

class LogFileWriter {
 public:
  // Makes the writer and opens (or creates, mode 0640) the file; an open error is answered and no
  // writer is made. The clock gives the rotation times; it must outlive the writer.
  static Result<std::unique_ptr<LogFileWriter>> New(std::string path, Options opts,
                                                    const Clock& clock = systemClock());

  LogFileWriter(const LogFileWriter&) = delete;
  LogFileWriter& operator=(const LogFileWriter&) = delete;

  // Checks the file (reopen when moved, rotate when full), then appends `data` with one write.
  // A failed check answers its error and writes nothing.
  Result<size_t> Write(std::string_view data);
  // Closes the open file; with none open answers "invalid argument".
  Status Close();

  const std::string& fileName() const { return file_name_; }
  // The backups of this file, newest first (time stamp descending, then counter descending).
  std::vector<Backup> backups() const;

 private:
  struct LastBackup {
    std::string ts;
    int64_t index = 0;
  };

  LogFileWriter(std::string path, Options opts, const Clock& clock);
  Status checkFile(size_t n);
  void rotate(Time t);

  std::string file_name_;
  UniqueFd file_;
  struct stat stat_ {};
  Options opts_;
  bool has_last_backup_ = false;
  LastBackup last_backup_;
  const Clock& clock_;
};

}  // namespace bm::log::logfile
