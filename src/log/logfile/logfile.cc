#include "log/logfile/logfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "core/text/timefmt.h"

namespace bm::log::logfile {

namespace {

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Splits a backup suffix ("20221216.1218" or "20221216.1218.3") into its time stamp and counter.
// Anything else (".gz", a counter with letters, one too large for 64 bits) is not a backup.
bool parseSuffix(std::string_view rest, std::string& ts, int64_t& index) {
  if (rest.size() < 13 || rest[8] != '.' || !allDigits(rest.substr(0, 8)) ||
      !allDigits(rest.substr(9, 4))) {
    return false;
  }
  ts.assign(rest.substr(0, 13));
  index = 0;
  if (rest.size() == 13) {
    return true;
  }
  std::string_view counter = rest.substr(13);
  if (counter[0] != '.') {
    return false;
  }
  counter.remove_prefix(1);
  if (!allDigits(counter)) {
    return false;
  }
  int64_t value = 0;
  for (char c : counter) {
    int digit = c - '0';
    if (value > (INT64_MAX - digit) / 10) {
      return false;
    }
    value = value * 10 + digit;
  }
  index = value;
  return true;
}

// Renames without replacing an existing file, so a backup that another writer of the same file
// made in the same minute is never overwritten; answers errno (0 on success).
int renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return 0;
  }
  int err = errno;
  if (err == EINVAL || err == ENOSYS) {
    // A file system without the no-replace flag: plain rename.
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  }
  return err;
}

}  // namespace

LogFileWriter::LogFileWriter(std::string path, Options opts, const Clock& clock)
    : file_name_(std::move(path)), opts_(opts), clock_(clock) {}

Result<std::unique_ptr<LogFileWriter>> LogFileWriter::New(std::string path, Options opts,
                                                          const Clock& clock) {
  std::unique_ptr<LogFileWriter> w(new LogFileWriter(std::move(path), opts, clock));
  if (auto s = w->checkFile(0); !s) {
    return Err(s.error());
  }
  return w;
}

Result<size_t> LogFileWriter::Write(std::string_view data) {
  if (auto s = checkFile(data.size()); !s) {
    return Err(s.error());
  }
  if (!writeAll(file_.get(), data)) {
    return Err("write " + file_name_ + ": " + errnoText(errno));
  }
  return data.size();
}

Status LogFileWriter::Close() {
  if (!file_.valid()) {
    return Err("invalid argument");
  }
  if (::close(file_.release()) != 0) {
    return Err("close " + file_name_ + ": " + errnoText(errno));
  }
  return Ok();
}

Status LogFileWriter::checkFile(size_t n) {
  if (file_.valid()) {
    struct stat st {};
    if (::stat(file_name_.c_str(), &st) != 0 || st.st_dev != stat_.st_dev ||
        st.st_ino != stat_.st_ino) {
      // Moved away or deleted: the next lines go to a new file at the path.
      file_.reset();
    } else if (opts_.MaxSize > 0 &&
               (n > static_cast<size_t>(opts_.MaxSize) ||
                static_cast<int64_t>(n) > opts_.MaxSize - static_cast<int64_t>(st.st_size))) {
      file_.reset();
      rotate(clock_.now());
    }
  }
  if (!file_.valid()) {
    auto fd = openCloexec(file_name_, O_WRONLY | O_APPEND | O_CREAT, 0640);
    if (!fd) {
      return Err(fd.error());
    }
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) {
      return Err("stat " + file_name_ + ": " + errnoText(errno));
    }
    // dup2 leaves the new descriptors inheritable, as standard streams must be.
    if (opts_.CaptureStderr) {
      ::dup2(fd->get(), STDERR_FILENO);
    }
    if (opts_.CaptureStdout) {
      ::dup2(fd->get(), STDOUT_FILENO);
    }
    file_ = std::move(*fd);
    stat_ = st;
  }
  return Ok();
}

std::vector<Backup> LogFileWriter::backups() const {
  std::vector<Backup> out;
  std::string dir = ".";
  std::string base = file_name_;
  if (size_t slash = file_name_.rfind('/'); slash != std::string::npos) {
    dir = slash == 0 ? "/" : file_name_.substr(0, slash);
    base = file_name_.substr(slash + 1);
  }
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    return out;
  }
  // Listing the directory and matching the prefix by hand keeps pattern characters in the log
  // directory's name from acting as wildcards.
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.size() <= base.size() + 1 || name.substr(0, base.size()) != base ||
        name[base.size()] != '.') {
      continue;
    }
    Backup b;
    if (!parseSuffix(name.substr(base.size() + 1), b.ts, b.index)) {
      continue;
    }
    b.path = file_name_;
    b.path.append(name.substr(base.size()));
    out.push_back(std::move(b));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const Backup& a, const Backup& b) {
    if (a.ts != b.ts) {
      return a.ts > b.ts;
    }
    return a.index > b.index;
  });
  return out;
}

void LogFileWriter::rotate(Time t) {
  std::vector<Backup> list;
  bool listed = false;
  if (opts_.MaxBackups >= 1) {
    list = backups();
    listed = true;
    auto keep = static_cast<size_t>(opts_.MaxBackups);
    if (list.size() >= keep) {
      // Room for the backup about to be made: afterwards at most MaxBackups remain.
      for (size_t i = keep - 1; i < list.size(); ++i) {
        ::unlink(list[i].path.c_str());
      }
      list.resize(keep - 1);
    }
  }
  std::string stamp = text::BackupStamp(t);
  if (!has_last_backup_) {
    if (!listed) {
      list = backups();
    }
    if (!list.empty()) {
      last_backup_ = {list.front().ts, list.front().index};
    }
    has_last_backup_ = true;
  }
  std::string name = file_name_ + "." + stamp;
  if (last_backup_.ts == stamp) {
    ++last_backup_.index;
    name += "." + std::to_string(last_backup_.index);
  } else {
    last_backup_ = {stamp, 0};
  }
  // A backup of that name made meanwhile by someone else is kept: take the next counter. A failed
  // rename is otherwise ignored; the next check appends to the same file again.
  for (int tries = 0; tries < 1000; ++tries) {
    if (renameNoReplace(file_name_, name) != EEXIST) {
      return;
    }
    ++last_backup_.index;
    name = file_name_ + "." + stamp + "." + std::to_string(last_backup_.index);
  }
}

}  // namespace bm::log::logfile
