#include "agents/dbagent/query_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "core/base/mutex.h"
#include "core/csv/csv.h"
#include "core/text/errno.h"

namespace bm::dbagent {
namespace {

// The buffer is reserved up to this much at once and grows to its full size only when used, so
// an outsized `query-log-buffer-size` costs memory only for records actually written.
constexpr size_t kInitialReserve = size_t{64} * 1024;

struct Slot {
  bm::Mutex mu;
  std::shared_ptr<QueryLog> writer;
};

Slot& slot() {
  static auto* s = new Slot();
  return *s;
}

}  // namespace

Result<std::shared_ptr<QueryLog>> QueryLog::Open(const std::string& path, int64_t bufferSize) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) {
    return Err(text::PathError("open", path, errno));
  }
  const size_t capacity =
      bufferSize < 1 ? kDefaultQueryLogBufferSize : static_cast<size_t>(bufferSize);
  return std::shared_ptr<QueryLog>(new QueryLog(fd, path, capacity));
}

QueryLog::QueryLog(int fd, std::string path, size_t capacity)
    : fd_(fd), path_(std::move(path)), capacity_(capacity) {
  buffer_.reserve(std::min(capacity_, kInitialReserve));
}

QueryLog::~QueryLog() { (void)Close(); }  // nobody is left to hear of a failure

Status QueryLog::writeAllLocked(std::string_view bytes) {
  if (fd_ < 0) {
    return Err("write " + path_ + ": file already closed");
  }
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Err(text::PathError("write", path_, errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Status QueryLog::flushLocked() {
  if (buffer_.empty()) {
    return Ok();
  }
  Status st = writeAllLocked(buffer_);
  buffer_.clear();  // written, or lost with the failed write
  return st;
}

Status QueryLog::WriteRecord(std::span<const std::string_view> fields) {
  std::lock_guard<bm::Mutex> lock(mu_);
  record_.clear();
  csv::appendRecord(record_, fields);
  if (buffer_.size() + record_.size() > capacity_) {
    if (Status st = flushLocked(); !st) {
      return st;  // this record is lost with the bytes before it, and reported
    }
  }
  if (record_.size() > capacity_) {
    return writeAllLocked(record_);
  }
  if (fd_ < 0) {
    return Err("write " + path_ + ": file already closed");
  }
  buffer_.append(record_);
  return Ok();
}

Status QueryLog::Flush() {
  std::lock_guard<bm::Mutex> lock(mu_);
  return flushLocked();  // after Close the buffer is empty: nothing to do
}

Status QueryLog::Close() {
  std::lock_guard<bm::Mutex> lock(mu_);
  if (fd_ < 0) {
    return Ok();
  }
  Status st = flushLocked();
  if (::close(fd_) != 0 && st) {
    st = Err(text::PathError("close", path_, errno));
  }
  fd_ = -1;
  return st;
}

void SetQueryLogWriter(std::shared_ptr<QueryLog> writer) {
  Slot& s = slot();
  std::lock_guard<bm::Mutex> lock(s.mu);
  s.writer = std::move(writer);
}

std::shared_ptr<QueryLog> QueryLogWriter() {
  Slot& s = slot();
  std::lock_guard<bm::Mutex> lock(s.mu);
  return s.writer;
}

}  // namespace bm::dbagent
