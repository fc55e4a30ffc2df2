// A stand-in capture helper for the tests. Its file name says what it does:
// "<anything>-<link type>-<action>", action "wait" (until killed), "exit0" or "exit1". It writes a
// pcap file header of that link type to standard output, then reports on standard error, one
// line each: "arg <argument>" for each argument, "env <entry>" for each environment entry,
// "fd <n>" for each open descriptor, and the "SigBlk:" and "SigIgn:" lines of its status.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

extern char** environ;

namespace {

void put(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) {
      return;
    }
    off += static_cast<size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string name = argv[0];
  name = name.substr(name.rfind('/') + 1);
  size_t last = name.rfind('-');
  size_t mid = name.rfind('-', last - 1);
  const uint32_t link_type = static_cast<uint32_t>(std::atoi(name.substr(mid + 1).c_str()));
  const std::string action = name.substr(last + 1);

  // The pcap file header: magic, version 2.4, zone, sigfigs, snaplen, link type.
  uint32_t header[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 262144, link_type};
  put(1, std::string(reinterpret_cast<const char*>(header), sizeof header));

  // The descriptors first, before reading anything opens more.
  std::string report;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    int own = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.' && std::atoi(e->d_name) != own) {
        report += std::string("fd ") + e->d_name + "\n";
      }
    }
    ::closedir(d);
  }
  for (int i = 1; i < argc; ++i) {
    report += std::string("arg ") + argv[i] + "\n";
  }
  for (char** e = environ; *e != nullptr; ++e) {
    report += std::string("env ") + *e + "\n";
  }
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigIgn:", 0) == 0) {
      report += line + "\n";
    }
  }
  report += "done\n";
  put(2, report);

  if (action == "exit0") {
    return 0;
  }
  if (action == "exit1") {
    return 1;
  }
  for (;;) {
    ::pause();
  }
}
