// The query log: a CSV file of first-seen queries (time, decimal identifier, digest, text), one
// record per digest the digest queue had not seen. Records are appended to a write buffer of a
// fixed size and reach the file when the buffer would overflow or when the log is flushed (the
// frame flushes it every second, at orderly shutdown and from the signal handler's exit flushes).
//
// The bytes reach the file in the order they were written, as through Go's bufio.Writer, except
// that a record never spans two writes: a record that does not fit first flushes what is
// buffered, and a record larger than the whole buffer goes straight to the file.
//
// A failed write drops the bytes it held and is answered for the record at hand (or the flush);
// the next record tries again, so a disk that frees space resumes the log.
//
// Threads: every call is safe from any thread; each record written and each flush holds the one
// lock of the log. The process-wide writer slot (SetQueryLogWriter / QueryLogWriter) is read by
// the sample-selection task for every new digest and set by the frame before that task starts.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "core/base/mutex.h"
#include "core/base/result.h"

namespace bm::dbagent {

// The buffer size taken when the option asks for less than 1 byte.
inline constexpr int64_t kDefaultQueryLogBufferSize = 4096;

class QueryLog {
 public:
  // Opens `path` for appending (created with mode 0640 when missing, close-on-exec) with a write
  // buffer of `bufferSize` bytes (4096 below 1). Answers Go's open error ("open <path>: ...").
  static Result<std::shared_ptr<QueryLog>> Open(const std::string& path, int64_t bufferSize);

  QueryLog(const QueryLog&) = delete;
  QueryLog& operator=(const QueryLog&) = delete;
  // Flushes and closes when not closed yet (the agent never destroys its log).
  ~QueryLog();

  // Writes one CSV record of `fields` ("write <path>: <reason>" when a write it made failed).
  Status WriteRecord(std::span<const std::string_view> fields);
  // Writes what is buffered to the file.
  Status Flush();
  // Flushes, then closes the file; later records answer an error, later flushes have nothing
  // to do. Harmless when repeated (answers success).
  Status Close();

  size_t bufferSize() const { return capacity_; }
  const std::string& path() const { return path_; }

 private:
  QueryLog(int fd, std::string path, size_t capacity);
  // Writes all of `bytes` to the file; the caller holds mu_.
  Status writeAllLocked(std::string_view bytes);
  Status flushLocked();

  bm::Mutex mu_;
  int fd_;  // -1 once closed
  const std::string path_;
  const size_t capacity_;
  std::string buffer_;  // never holds more than capacity_ bytes
  std::string record_;  // the record being written, reused
};

// The process-wide writer that logQuery uses; empty until set (no query log). Any thread.
void SetQueryLogWriter(std::shared_ptr<QueryLog> writer);
std::shared_ptr<QueryLog> QueryLogWriter();

}  // namespace bm::dbagent
