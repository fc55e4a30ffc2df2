// Process inspection under the process-information file system: a process's network-namespace
// inode, its container name, its TCP socket tables, its open descriptors and the addresses it
// listens on. Everything is read from a root that defaults to "/proc", so that tests run on a fake
// tree (a temporary directory holding the same files).
//
// A ProcFs is immutable after construction; any thread. Every call reads files afresh (a call on
// the socket tables reads all of them: O(sockets of the namespace)). Nothing here logs the
// contents of a process's environment.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace bm::sys::ps {

using ns_pid = uint64_t;
using ns_inode = uint64_t;

// One line of a TCP socket table split at runs of white space; field 1 is the local address,
// field 3 the state ("0A" listening), field 9 the socket's inode number.
using SocketRow = std::vector<std::string>;

// Answers whether the network namespace open at `net_ns_fd` (the one of process `pid`) belongs to
// the host's initial user namespace. The default asks the kernel (NS_GET_USERNS) and compares the
// owner with the user namespace of process 1 under the same root; tests of a fake tree give their
// own.
using OwnerCheck = std::function<bool(ns_pid pid, int net_ns_fd)>;

class ProcFs {
 public:
  explicit ProcFs(std::string root = "/proc");
  ProcFs(std::string root, OwnerCheck owner);

  const std::string& root() const { return root_; }
  // root + "/" + pid + "/" + rest.
  std::string path(ns_pid pid, std::string_view rest) const;

  // The inode of the file that <pid>/ns/net leads to, following the link; 0 when it cannot be
  // examined or is neither a regular file nor a link.
  ns_inode getNetNamespaceInode(ns_pid pid) const;

  // "HN=" and twelve lower-case hexadecimal digits from the HOSTNAME entry of <pid>/environ, else
  // from a docker line of <pid>/cgroup (cgroup v1 devices hierarchy); nothing otherwise.
  std::optional<std::string> getContainerName(ns_pid pid) const;

  // The rows of <pid>/net/tcp followed by those of <pid>/net/tcp6. Malformed lines are warned
  // about and skipped; a table that cannot be opened is a debug line and gives no rows.
  std::vector<SocketRow> GetProcessSocketData(ns_pid pid) const;
  // The same for one table file.
  std::vector<SocketRow> readSocketTable(const std::string& path) const;

  // The link targets of <pid>/fd/ entries, in name order; entries that cannot be read are skipped.
  std::vector<std::string> getOpenFiles(ns_pid pid) const;

  // The listening rows that belong to the process's own socket descriptors, in descriptor order;
  // a row is kept only when exactly one row has the descriptor's inode and its address parses.
  std::vector<SocketRow> getListenSockets(ns_pid pid) const;

  // The process's network namespace belongs to the initial user namespace. False when the
  // namespace file cannot be opened.
  bool netNamespaceOwnedByHost(ns_pid pid) const;
  bool netNamespaceOwnedByHost(ns_pid pid, int net_ns_fd) const { return owner_(pid, net_ns_fd); }

 private:
  std::string root_;
  OwnerCheck owner_;
};

// The rows, in order, whose field at every index of `wanted` equals the text given for it.
std::vector<SocketRow> SelectSockets(const std::vector<SocketRow>& rows,
                                     const std::map<size_t, std::string>& wanted);

// A socket table's local address ("0100007F:18EB", or 32 hexadecimal digits for IPv6) as the
// canonical item text ("127.0.0.1:6379", "[::1]:6379"; an IPv4-mapped address in the IPv4 form).
Result<std::string> parseAddrFromProc(std::string_view text);

// The digits N of a descriptor link "socket:[N]..."; empty when the link is no socket.
std::string_view socketInode(std::string_view link);

}  // namespace bm::sys::ps
