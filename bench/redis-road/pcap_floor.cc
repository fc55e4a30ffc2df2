// pcap-floor FILE.pcap: reads the file with an empty pcap_loop and prints the frames and the
// seconds it took, the floor every stage of the capture road is measured against.
#include <pcap/pcap.h>

#include <chrono>
#include <cstdio>

namespace {

void countFrame(unsigned char* user, const pcap_pkthdr* /*h*/, const unsigned char* /*bytes*/) {
  ++*reinterpret_cast<unsigned long long*>(user);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: pcap-floor FILE.pcap\n");
    return 2;
  }
  char err[PCAP_ERRBUF_SIZE] = {};
  pcap_t* p = pcap_open_offline(argv[1], err);
  if (p == nullptr) {
    std::fprintf(stderr, "pcap-floor: %s\n", err);
    return 1;
  }
  unsigned long long frames = 0;
  const auto start = std::chrono::steady_clock::now();
  pcap_loop(p, 0, countFrame, reinterpret_cast<unsigned char*>(&frames));
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  pcap_close(p);
  std::printf("frames %llu seconds %.3f\n", frames, secs);
  return 0;
}
