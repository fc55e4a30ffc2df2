// Clients of the local aggregator: one Client interface over a UDP destination (each Write one
// datagram) or a Unix stream socket (a byte stream that connects when needed and again after a
// failure). NewClient picks one from a network name and an address.
//
// The Unix client serialises every operation under its own mutex, so Reset or Close from another
// thread never tears a write; a connect and each whole Write are bounded by the client's time-out.
// The UDP client holds no lock: one thread uses it at a time. Every descriptor is close-on-exec and
// no write raises SIGPIPE.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/base/time.h"

namespace bm::aggregator {

// The outcome of a Write: the bytes written and the error together, and whether the error was
// the time-out of a connect or of the write.
struct WriteResult {
  size_t n = 0;
  Status err;
  bool timed_out = false;

  bool ok() const { return err.has_value(); }
};

class Client {
 public:
  virtual ~Client() = default;
  // The destination: "host:port", "[v6]:port", the socket path, or "<nil>" once a Unix client is
  // closed.
  virtual std::string Addr() const = 0;
  virtual Status Close() = 0;
  virtual bool IsPacketOriented() const = 0;
  // Forgets a connection that failed; the next Write connects anew.
  virtual void Reset() = 0;
  virtual WriteResult Write(std::string_view b) = 0;
};

struct ClientOptions {
  // Bounds a Unix connect and each whole Unix Write.
  Duration timeout = 5 * kSecond;
};

// The error value that marks an address as unusable for good. No client here returns it.
const Error& ErrSocketTypeNotSupported();

// By network: "udp", "udp4", "udp6" give UDPClient; "unix" gives UnixClient; "auto" gives a Unix
// client for an address that begins with '/', else a UDP client. Any other network throws the
// Panic "unsupported network type: <network>". Once enableTestClient() has run, the address
// "STA_test_dummy" gives the test client (and empties its buffer) whatever the network.
Result<std::unique_ptr<Client>> NewClient(std::string_view network, std::string_view address,
                                          const ClientOptions& opts = {});

// An unconnected datagram socket bound to port 0 on every address, and the destination resolved
// (IPv4 preferred, as Go's resolver does for "udp"). "udp" is a dual-stack IPv6 socket when the
// kernel has IPv6, else IPv4. Errors are the socket's, then the resolution's, in Go's forms
// ("address x: missing port in address").
Result<std::unique_ptr<Client>> UDPClient(std::string_view network, std::string_view address);

// A client for the stream socket at `path`. Opens nothing; never fails.
std::unique_ptr<Client> UnixClient(std::string path, const ClientOptions& opts = {});

// Test hooks: lets NewClient answer the test client for "STA_test_dummy" (never called by the
// agent, so there the text is an ordinary address), and the process-wide buffer the test client
// writes into (no lock: one thread at a time).
void enableTestClient();
std::string& testClientBuffer();

}  // namespace bm::aggregator
