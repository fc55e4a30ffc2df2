// bm-dump: the capture helper of an agent without the right to capture. Installed with the raw
// network capability (setcap cap_net_raw+ep), owned by root with the agent's group and mode 0750,
// it captures on a device with libpcap and writes the frames as a pcap stream to standard output,
// where the agent reads them.
//
//   bm-dump -i DEVICE [-B MIB] [-s SNAPLEN] [-q] [-p] [-n] -w - [-f FILTER]
//
// It ends with exit code 0 when its standard output goes away, on SIGTERM or SIGINT and when its
// parent ends, writing libpcap's counters to standard error on the way out; exit code 1 for a
// libpcap failure, 2 for arguments it does not know.
#include <pcap/pcap.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int kReadTimeoutMs = 100;
constexpr const char* kUsage =
    "usage: bm-dump -i DEVICE [-B MIB] [-s SNAPLEN] [-q] [-p] [-n] -w - [-f FILTER]\n";

pcap_t* volatile g_handle = nullptr;
volatile sig_atomic_t g_stop = 0;

void onStop(int /*sig*/) {
  g_stop = 1;
  if (g_handle != nullptr) {
    pcap_breakloop(g_handle);  // sets a flag only: safe in a handler
  }
}

struct Options {
  std::string device = "any";
  long buffer_mib = 0;
  long snaplen = 262144;
  bool promisc_off = false;
  std::string filter;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "bm-dump: %s\n%s", why, kUsage);
  std::exit(2);
}

bool parseNumber(const char* text, long max, long& out) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < 0 || v > max) {
    return false;
  }
  out = v;
  return true;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) {
        usage(("flag needs an argument: " + flag).c_str());
      }
      return argv[++i];
    };
    if (flag == "-i") {
      o.device = value();
    } else if (flag == "-B") {
      if (!parseNumber(value(), 1L << 20, o.buffer_mib)) {
        usage("invalid buffer size");
      }
    } else if (flag == "-s") {
      if (!parseNumber(value(), 1L << 30, o.snaplen)) {
        usage("invalid snapshot length");
      }
    } else if (flag == "-f") {
      o.filter = value();
    } else if (flag == "-w") {
      if (std::strcmp(value(), "-") != 0) {
        usage("only -w - (standard output) is supported");
      }
    } else if (flag == "-p") {
      o.promisc_off = true;
    } else if (flag == "-q" || flag == "-n") {
      // Quiet and numeric: this program never prints packets or resolves names anyway.
    } else {
      usage(("unknown argument: " + flag).c_str());
    }
  }
  return o;
}

[[noreturn]] void fail(pcap_t* p, const char* what, int status) {
  const char* text = status == PCAP_ERROR || status == PCAP_ERROR_NO_SUCH_DEVICE ||
                             status == PCAP_ERROR_PERM_DENIED ||
                             status == PCAP_ERROR_PROMISC_PERM_DENIED
                         ? pcap_geterr(p)
                         : pcap_statustostr(status);
  std::fprintf(stderr, "bm-dump: %s: %s\n", what, text);
  std::exit(1);
}

void writeCounters(pcap_t* p) {
  pcap_stat st{};
  if (pcap_stats(p, &st) == 0) {
    std::fprintf(stderr, "bm-dump: %u packets received, %u dropped, %u dropped by the interface\n",
                 st.ps_recv, st.ps_drop, st.ps_ifdrop);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // End with the agent. An exec of a file with capabilities clears a parent-death signal set
  // before it, so it is set here; a parent that ended meanwhile is noticed right after.
  const pid_t parent = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) {
    return 0;
  }
  // A write to a standard output that went away fails with EPIPE instead of killing us silently.
  ::signal(SIGPIPE, SIG_IGN);

  Options o = parse(argc, argv);

  char errbuf[PCAP_ERRBUF_SIZE] = {};
  pcap_t* p = pcap_create(o.device.c_str(), errbuf);
  if (p == nullptr) {
    std::fprintf(stderr, "bm-dump: %s\n", errbuf);
    return 1;
  }
  if (o.buffer_mib > 0) {
    if (int rc = pcap_set_buffer_size(p, static_cast<int>(o.buffer_mib * 1048576)); rc != 0) {
      fail(p, "buffer size", rc);
    }
  }
  if (int rc = pcap_set_snaplen(p, static_cast<int>(o.snaplen)); rc != 0) {
    fail(p, "snapshot length", rc);
  }
  if (int rc = pcap_set_promisc(p, o.promisc_off ? 0 : 1); rc != 0) {
    fail(p, "promiscuous mode", rc);
  }
  if (int rc = pcap_set_timeout(p, kReadTimeoutMs); rc != 0) {
    fail(p, "read time-out", rc);
  }
  if (int rc = pcap_activate(p); rc != 0) {
    fail(p, o.device.c_str(), rc);  // a warning is as much a failure: the capture is not as asked
  }
  if (!o.filter.empty()) {
    bpf_program prog{};
    if (pcap_compile(p, &prog, o.filter.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0) {
      fail(p, "filter", PCAP_ERROR);
    }
    if (pcap_setfilter(p, &prog) != 0) {
      fail(p, "filter", PCAP_ERROR);
    }
    pcap_freecode(&prog);
  }
  pcap_dumper_t* dumper = pcap_dump_fopen(p, stdout);
  if (dumper == nullptr) {
    fail(p, "standard output", PCAP_ERROR);
  }

  g_handle = p;
  struct sigaction sa {};
  sa.sa_handler = onStop;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    ::sigaction(sig, &sa, nullptr);
  }
  sigset_t unblock;
  sigemptyset(&unblock);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    sigaddset(&unblock, sig);
  }
  ::sigprocmask(SIG_UNBLOCK, &unblock, nullptr);

  // The file header goes out at once; then each batch as soon as it is captured.
  int code = 0;
  bool ok = pcap_dump_flush(dumper) == 0;
  while (ok && g_stop == 0) {
    int n = pcap_dispatch(p, -1, pcap_dump, reinterpret_cast<u_char*>(dumper));
    if (n == PCAP_ERROR_BREAK) {
      break;
    }
    if (n < 0) {
      std::fprintf(stderr, "bm-dump: %s\n", pcap_geterr(p));
      code = 1;
      break;
    }
    ok = pcap_dump_flush(dumper) == 0;
  }
  writeCounters(p);
  return code;
}
