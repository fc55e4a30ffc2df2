#include "agents/sys/ps/procinfo.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/nsfs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "core/base/process.h"
#include "core/os/os.h"
#include "core/text/ascii.h"
#include "core/text/errno.h"
#include "core/text/quote.h"
#include "core/text/sprint.h"
#include "log/log.h"
#include "xnet/ip.h"

namespace bm::sys::ps {

namespace {

// The socket tables are read through a buffer of this size.
constexpr size_t kTableBufferSize = 262144;
// environ and cgroup files are read up to this size; a HOSTNAME entry past it is not seen.
constexpr size_t kSmallFileMax = size_t{1} << 20;

bool allHex(std::string_view s) { return std::all_of(s.begin(), s.end(), text::isHexDigitAscii); }

// Splits at runs of white space, as Go's strings.Fields does for ASCII text.
std::vector<std::string> fields(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && text::isSpaceAscii(line[i])) {
      ++i;
    }
    size_t start = i;
    while (i < line.size() && !text::isSpaceAscii(line[i])) {
      ++i;
    }
    if (i > start) {
      out.emplace_back(line.substr(start, i - start));
    }
  }
  return out;
}

std::optional<std::string> nameFromEnviron(std::string_view env) {
  constexpr std::string_view kKey = "HOSTNAME=";
  size_t start = 0;
  while (start <= env.size()) {
    size_t end = env.find('\0', start);
    if (end == std::string_view::npos) {
      end = env.size();
    }
    std::string_view entry = env.substr(start, end - start);
    if (entry.starts_with(kKey)) {
      std::string_view value = text::TrimSpace(entry.substr(kKey.size()));
      if (value.size() == 12 && allHex(value)) {
        return "HN=" + text::toLowerAscii(value);
      }
      return std::nullopt;  // only the first HOSTNAME entry counts
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> nameFromCgroup(std::string_view cg) {
  constexpr std::string_view kMark = ":devices:/docker/";
  if (cg.empty()) {
    return std::nullopt;
  }
  size_t at = cg.find(kMark, 1);
  if (at == std::string_view::npos) {
    return std::nullopt;
  }
  size_t line_start = cg.rfind('\n', at - 1);
  line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
  std::string_view hierarchy = cg.substr(line_start, at - line_start);
  if (hierarchy.empty() || !std::all_of(hierarchy.begin(), hierarchy.end(), text::isDigitAscii)) {
    return std::nullopt;
  }
  // At least 1, however many leading zeros.
  if (std::all_of(hierarchy.begin(), hierarchy.end(), [](char c) { return c == '0'; })) {
    return std::nullopt;
  }
  size_t id_start = at + kMark.size();
  size_t nl = cg.find('\n', id_start);
  if (nl == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view id = cg.substr(id_start, nl - id_start);
  if (id.size() != 64 || !allHex(id)) {
    return std::nullopt;
  }
  return "HN=" + text::toLowerAscii(id.substr(0, 12));
}

bool ownerIsInitialUserNs(const std::string& root, int net_ns_fd) {
  int user_fd = ::ioctl(net_ns_fd, NS_GET_USERNS);
  if (user_fd < 0) {
    return false;
  }
  UniqueFd owner(user_fd);
  struct stat owner_st {};
  struct stat initial_st {};
  if (::fstat(owner.get(), &owner_st) != 0) {
    return false;
  }
  // The initial user namespace is process 1's; when that is hidden, nothing is owned by the host
  // as far as the agent can tell (its own user namespace may be a container's).
  if (::stat((root + "/1/ns/user").c_str(), &initial_st) != 0) {
    return false;
  }
  return owner_st.st_dev == initial_st.st_dev && owner_st.st_ino == initial_st.st_ino;
}

}  // namespace

ProcFs::ProcFs(std::string root) : root_(std::move(root)) {
  owner_ = [root = root_](ns_pid /*pid*/, int fd) { return ownerIsInitialUserNs(root, fd); };
}

ProcFs::ProcFs(std::string root, OwnerCheck owner)
    : root_(std::move(root)), owner_(std::move(owner)) {}

std::string ProcFs::path(ns_pid pid, std::string_view rest) const {
  return fmt::format("{}/{}/{}", root_, pid, rest);
}

ns_inode ProcFs::getNetNamespaceInode(ns_pid pid) const {
  struct stat st {};
  if (::stat(path(pid, "ns/net").c_str(), &st) != 0) {
    return 0;
  }
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    return 0;
  }
  return st.st_ino;
}

std::optional<std::string> ProcFs::getContainerName(ns_pid pid) const {
  if (Result<std::string> env = os::readFile(path(pid, "environ"), kSmallFileMax)) {
    if (std::optional<std::string> name = nameFromEnviron(*env)) {
      return name;
    }
  }
  Result<std::string> cg = os::readFile(path(pid, "cgroup"), kSmallFileMax);
  if (!cg) {
    return std::nullopt;
  }
  return nameFromCgroup(*cg);
}

std::vector<SocketRow> ProcFs::readSocketTable(const std::string& file) const {
  std::vector<SocketRow> rows;
  Result<UniqueFd> fd = openCloexec(file, O_RDONLY);
  if (!fd) {
    log::Debugf("Warning: unable to open {} : {}", file, text::PathError("open", file, errno));
    return rows;
  }
  std::vector<char> buf(kTableBufferSize);
  std::string pending;  // the line read so far
  std::string header;
  bool have_header = false;
  int line_no = 0;
  auto oneLine = [&](const std::string& line) {  // with its newline
    if (!have_header) {
      header = line;
      have_header = true;
      return;
    }
    ++line_no;
    std::vector<std::string> f = fields(text::TrimSpace(line));
    if (f.size() > 9) {
      rows.push_back(std::move(f));
      return;
    }
    if (f.empty() || (f.size() <= 2 && std::all_of(f.begin(), f.end(), [](const std::string& s) {
                        return s == "0";
                      }))) {
      return;
    }
    log::Warnf("Error parsing {} line {} [{}]->{} with header [{}]: {}", file, line_no,
               text::Q{line}, text::ValueText(f), text::Q{header}, "<nil>");
  };
  while (true) {
    ssize_t n = ::read(fd->get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;  // the end, or a read error: what was read so far counts
    }
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        pending.append(chunk);
        break;
      }
      pending.append(chunk.substr(0, nl + 1));
      chunk.remove_prefix(nl + 1);
      oneLine(pending);
      pending.clear();
    }
  }
  // A last line without a newline is not read.
  return rows;
}

std::vector<SocketRow> ProcFs::GetProcessSocketData(ns_pid pid) const {
  std::vector<SocketRow> rows = readSocketTable(path(pid, "net/tcp"));
  std::vector<SocketRow> rows6 = readSocketTable(path(pid, "net/tcp6"));
  rows.insert(rows.end(), std::make_move_iterator(rows6.begin()),
              std::make_move_iterator(rows6.end()));
  return rows;
}

std::vector<std::string> ProcFs::getOpenFiles(ns_pid pid) const {
  std::string dir = path(pid, "fd/");
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    log::Warnf("Error opening {} : {}", dir, text::PathError("open", dir, errno));
    return out;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") {
      names.emplace_back(name);
    }
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (Result<std::string> target = os::Readlink(dir + name)) {
      out.push_back(std::move(*target));
    }
  }
  return out;
}

std::string_view socketInode(std::string_view link) {
  constexpr std::string_view kPrefix = "socket:[";
  if (!link.starts_with(kPrefix)) {
    return {};
  }
  size_t i = kPrefix.size();
  size_t start = i;
  while (i < link.size() && text::isDigitAscii(link[i])) {
    ++i;
  }
  if (i == start || i >= link.size() || link[i] != ']') {
    return {};
  }
  return link.substr(start, i - start);
}

std::vector<SocketRow> ProcFs::getListenSockets(ns_pid pid) const {
  std::vector<SocketRow> listening = SelectSockets(GetProcessSocketData(pid), {{3, "0A"}});
  std::vector<SocketRow> kept;
  for (const std::string& link : getOpenFiles(pid)) {
    std::string_view inode = socketInode(link);
    if (inode.empty()) {
      continue;
    }
    std::vector<SocketRow> match = SelectSockets(listening, {{9, std::string(inode)}});
    if (match.empty()) {
      continue;
    }
    log::Debugf("GLS pid {} has {} sockets matching inode {}", pid, match.size(), inode);
    if (match.size() != 1) {
      continue;
    }
    Result<std::string> addr = parseAddrFromProc(match[0][1]);
    if (!addr) {
      log::Debugf("GLS error parsing TCP address: {}", match[0][1]);
      continue;
    }
    log::Debugf("GLS pid {} socket binding for inode {}: '{}'", pid, inode, *addr);
    kept.push_back(std::move(match[0]));
  }
  return kept;
}

bool ProcFs::netNamespaceOwnedByHost(ns_pid pid) const {
  Result<UniqueFd> fd = openCloexec(path(pid, "ns/net"), O_RDONLY);
  return fd && owner_(pid, fd->get());
}

std::vector<SocketRow> SelectSockets(const std::vector<SocketRow>& rows,
                                     const std::map<size_t, std::string>& wanted) {
  std::vector<SocketRow> out;
  for (const SocketRow& row : rows) {
    bool all = std::all_of(wanted.begin(), wanted.end(), [&](const auto& w) {
      return w.first < row.size() && row[w.first] == w.second;
    });
    if (all) {
      out.push_back(row);
    }
  }
  return out;
}

Result<std::string> parseAddrFromProc(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
    return Err(fmt::format("invalid address {}", text::Quote(text)));
  }
  std::string_view hex = text.substr(0, colon);
  std::string_view port_hex = text.substr(colon + 1);
  if ((hex.size() != 8 && hex.size() != 32) || !allHex(hex)) {
    return Err(fmt::format("invalid IP address {}", text::Quote(hex)));
  }
  std::array<uint8_t, 16> raw{};
  size_t n = hex.size() / 2;
  for (size_t i = 0; i < n; ++i) {
    raw[i] = static_cast<uint8_t>(text::hexDigitValue(hex[2 * i]) << 4 |
                                  text::hexDigitValue(hex[2 * i + 1]));
  }
  // The kernel writes each 32-bit word in host (little-endian) order.
  std::array<uint8_t, 16> ip{};
  for (size_t w = 0; w < n / 4; ++w) {
    for (size_t b = 0; b < 4; ++b) {
      ip[w * 4 + b] = raw[w * 4 + 3 - b];
    }
  }
  if (port_hex.empty() || !allHex(port_hex)) {
    return Err(fmt::format("invalid port {}", text::Quote(port_hex)));
  }
  unsigned port = 0;
  for (char c : port_hex) {
    port = port << 4 | static_cast<unsigned>(text::hexDigitValue(c));
    if (port > 0xFFFF) {
      return Err(fmt::format("invalid port {}", text::Quote(port_hex)));
    }
  }
  xnet::IP addr = xnet::IP::fromBytes(std::span<const uint8_t>(ip.data(), n));
  return xnet::formatIPPort(addr, static_cast<uint16_t>(port), xnet::MappedForm::kIPv4).str();
}

}  // namespace bm::sys::ps
