// A stand-in for the local aggregator, for tests: it listens on a Unix stream socket and/or a UDP
// address, decodes binary frames (stream and datagrams) or text lines (datagrams), records every
// point with where it came from, and counts what a real aggregator would reject instead of
// crashing on it. Fault controls stop and restart the Unix listener and make it stuck.
//
// One background thread does all socket work; the accessors and controls may be called from any
// thread. Waiting is woken by arrivals, never by polling.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/base/result.h"
#include "core/base/time.h"

namespace bm::testagg {

// Frame limits of the two transports.
inline constexpr size_t kMaxDatagramFrame = 508;
inline constexpr size_t kMaxStreamFrame = 7735;

enum class Transport { kUnix, kUdp };
std::string_view transportName(Transport t);  // "unix", "udp"

struct Point {
  Transport transport = Transport::kUdp;
  uint64_t source = 0;  // connection number (Unix) or datagram number (UDP), from 1
  uint64_t frame = 0;   // frame number within the transport, from 1 (0 for text lines)
  uint64_t host = 0;
  uint32_t ts = 0;  // 0 for text lines
  std::string name;
  uint64_t bits = 0;  // the value's IEEE 754 bits (text 't' values are in microseconds)
  char type = 0;

  double value() const;
};

struct Counts {
  uint64_t frames = 0;
  uint64_t datagrams = 0;
  uint64_t connections = 0;  // accepted
  uint64_t closed = 0;       // connections ended (by the peer, by us, or as malformed)
  uint64_t points = 0;
  uint64_t malformed = 0;  // frames, datagrams or lines rejected
  uint64_t oversize = 0;   // of those, frames over the transport's limit
  uint64_t truncated = 0;  // a partial frame left when a connection ended
  uint64_t stream_bytes = 0;
};

// One raw datagram and its arrival on the monotonic clock.
struct Datagram {
  std::string bytes;
  SteadyTime at;
};

// Decodes a byte stream of binary frames. Appends whole frames' points to `out`; keeps a partial
// frame for the next feed. After a malformed frame it stops (the caller ends the connection).
class FrameStreamDecoder {
 public:
  enum class State { kOk, kMalformed };
  State feed(std::string_view bytes, std::vector<Point>& out, Counts& counts);
  // Bytes of a frame not yet complete.
  size_t pending() const { return buf_.size(); }
  uint64_t source = 0;

 private:
  std::string buf_;
  bool failed_ = false;
};

// Decodes one binary frame that must fill `frame` exactly: the record count, lengths and names
// must agree with it. Appends the points; false (nothing appended) when malformed.
bool decodeFrame(std::string_view frame, Transport t, uint64_t source, uint64_t frame_no,
                 std::vector<Point>& out);
// Decodes the text lines of one datagram; counts each bad line as malformed and keeps the rest.
void decodeTextDatagram(std::string_view dgram, uint64_t source, std::vector<Point>& out,
                        Counts& counts);

struct Options {
  std::string unix_path;  // empty: no Unix listener
  std::string udp_addr;   // "127.0.0.1:0" and the like; empty: no UDP socket
  bool text = false;      // UDP carries text lines instead of frames
  int udp_rcvbuf = 0;     // SO_RCVBUF when > 0
  // Called on the background thread with each batch of decoded points (the program prints them).
  std::function<void(const std::vector<Point>&)> on_points;
};

enum class Stuck { kNone, kNeverRead, kNeverAccept };

// What the wait predicates see, under the aggregator's lock.
struct View {
  const std::vector<Point>& points;
  const Counts& counts;
  const std::vector<Datagram>& datagrams;
};

class TestAggregator {
 public:
  static Result<std::unique_ptr<TestAggregator>> start(Options opts);
  ~TestAggregator();
  TestAggregator(const TestAggregator&) = delete;
  TestAggregator& operator=(const TestAggregator&) = delete;

  uint16_t udpPort() const { return udp_port_; }
  // "127.0.0.1:PORT" for the UDP socket.
  std::string udpAddr() const;
  const std::string& unixPath() const { return opts_.unix_path; }

  // Closes the Unix listener and every connection and removes the path, as a dying aggregator.
  void stopUnix();
  // Listens on the path again.
  Status restartUnix();
  // kNeverRead: connections are accepted, never read. kNeverAccept: the listener is made anew with
  // backlog 1 and never accepts. kNone: back to normal.
  Status setStuck(Stuck mode);

  std::vector<Point> points() const;
  Counts counts() const;
  std::vector<Datagram> datagrams() const;
  void clear();

  // Waits until the predicate holds or `max` has passed; answers whether it holds.
  bool waitFor(const std::function<bool(const View&)>& pred, Duration max = 20 * kSecond);
  bool waitPoints(size_t n, Duration max = 20 * kSecond);

 private:
  explicit TestAggregator(Options opts) : opts_(std::move(opts)) {}
  Status listenUnix(int backlog);
  void loop();
  // Runs `fn` on the background thread and waits for it.
  Status control(std::function<Status()> fn);
  void readConnection(size_t i);
  void readUdp();
  void endConnection(size_t i, bool count_truncated);
  void publish(std::vector<Point>& batch);

  struct Conn {
    int fd = -1;
    FrameStreamDecoder dec;
  };

  Options opts_;
  int udp_fd_ = -1;
  uint16_t udp_port_ = 0;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  Stuck stuck_ = Stuck::kNone;
  std::vector<Conn> conns_;  // background thread only
  uint64_t next_conn_ = 0;
  uint64_t next_dgram_ = 0;

  std::mutex ctl_mu_;
  std::function<Status()> ctl_fn_;
  Status ctl_result_;
  bool ctl_pending_ = false;
  std::condition_variable ctl_cv_;
  bool quit_ = false;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Point> points_;
  Counts counts_;
  std::vector<Datagram> datagrams_;

  std::thread thread_;
};

}  // namespace bm::testagg
