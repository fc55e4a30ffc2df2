// The stream reader a protocol decoder reads one buffered message through: a read position over
// the segments that reassembly keeps for one direction of one connection (a tcpStream). Reads work
// on the segments' payloads in place; the reader moves only its own position.
//
// The readable run from a position (i, o) is the rest of segment i, then each following segment
// while it has the same AckSeq as segment i and its Seq equals the previous segment's Seq plus
// that segment's payload length (32-bit arithmetic). A decoder therefore never reads across a lost
// or missing segment: it meets the end of the data and answers that the message is incomplete. A
// read that ends exactly at the end of a segment leaves the position at (that segment, its payload
// length), not at the start of the next one.
//
// End of data is the ordinary outcome of every read (an empty optional, or eof set), never an
// exception. Read, ReadBytes, ReadMultiBytes and Seek are all-or-nothing as to the position. No
// byte outside the segments' payloads is ever touched, whatever position a caller sets: a position
// that does not lie in the stream (see validateStream) reads as end of data.
//
// Threads: a stream and its readers are used by one flow at a time (the one driving the
// connection); nothing locks. The stream belongs to its connection; a reader borrows it for the
// length of one decoder call. While a reader is in use the stream may change only through the
// reader (TrimAndSave) or by being emptied; the reader notices a change of the segment count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agents/proto/pcap/pkt/pkt.h"

namespace bm::proto::tcp::sniffer {

using pcap::pkt::SavedPacket;
using pcap::pkt::TcpPacket;

// One direction's buffered segments of the current message. Segments are private copies that own
// their bytes, so they outlive the capture callback.
// NOLINTNEXTLINE(readability-identifier-naming): the name the rest of the agent uses
struct tcpStream {
  std::vector<SavedPacket> packets;  // ascending Seq
  uint32_t lastAck = 0;              // the AckSeq of the current message
  uint32_t lastSeq = 0;              // the Seq of the last segment appended at the end or first

  // Checks a saved position before a decoder resumes at it. Accepts (number of segments, 0) and
  // every (ix, ofs) with ix below the number of segments and ofs not above that segment's payload
  // length. Otherwise throws bm::Panic with one of
  //   "validateStream ix=%d > len(packets)=%d ; ofs=%d"
  //   "validateStream ix=%d len(packets)=%d ; ofs=%d > len(payload)=%d"
  // (segments are held by value, so the third case of a missing segment,
  //   "validateStream ix=%d len(packets)=%d packets[ix] == nil ; ofs=%d", cannot arise).
  void validateStream(uint32_t ix, uint32_t ofs) const;
};

// A saved reader position.
struct Offset {
  uint32_t packetIx = 0;
  uint32_t packetOffset = 0;

  void Reset() {
    packetIx = 0;
    packetOffset = 0;
  }
  bool operator==(const Offset&) const = default;
};

// The outcome of Read and Seek: bytes copied or skippable, and whether the end of the readable
// run was met first.
struct IoResult {
  size_t n = 0;
  bool eof = false;
  bool operator==(const IoResult&) const = default;
};

// PayloadStats' three counts, from the current position.
struct PayloadCounts {
  uint32_t remaining = 0;  // segments from the current one on, less one when it has no byte left
  uint32_t readable = 0;   // 1 when the current segment has a byte left, plus the following
                           // segments in the readable run
  uint32_t bytes = 0;      // bytes of the readable run (saturating)
  bool operator==(const PayloadCounts&) const = default;
};

class TcpReader {
 public:
  // A reader at (0, 0).
  explicit TcpReader(tcpStream& stream) : stream_(&stream) {}

  // The position, public so that a decoder can resume where an earlier call stopped.
  uint32_t ix = 0;      // index of the current segment
  uint32_t offset = 0;  // bytes of the current segment already read

  // The next byte of the readable run; at the end of the current segment it first moves into the
  // next segment when that one continues the run. Empty at the end of the run (position kept).
  std::optional<uint8_t> ReadByte() {
    const auto& pk = stream_->packets;
    if (ix < pk.size()) {
      std::span<const uint8_t> p = pk[ix]->Payload;
      if (offset < p.size()) {
        return p[offset++];
      }
    }
    return readByteSlow();
  }

  // Copies as many bytes of the readable run as fit into buf. When fewer than buf.size() are
  // readable: (copied, eof) and the position stays (the bytes are copied all the same).
  // Otherwise the position moves past them: (buf.size(), no eof). An empty buf gives (0, no eof).
  IoResult Read(std::span<uint8_t> buf) {
    const auto& pk = stream_->packets;
    if (ix < pk.size()) {
      std::span<const uint8_t> p = pk[ix]->Payload;
      if (offset <= p.size() && p.size() - offset >= buf.size()) {
        if (!buf.empty()) {
          std::memcpy(buf.data(), p.data() + offset, buf.size());
          offset += static_cast<uint32_t>(buf.size());
        }
        return {buf.size(), false};
      }
    }
    return readSlow(buf);
  }

  // The bytes from the position up to and including the first occurrence of delim in the
  // readable run; the position moves past it. Empty when there is none (position kept).
  // Allocates the answer.
  std::optional<std::string> ReadBytes(uint8_t delim);

  // The same for a delimiter of several bytes: up to and including its first complete occurrence
  // inside the readable run. An empty delimiter answers an empty string. Allocates the answer.
  std::optional<std::string> ReadMultiBytes(std::string_view delim);

  // (remaining, readable, bytes) from the position; (0, 0, 0) at the end of the stream. Amortised
  // constant time while the position moves forward: the extent of the run is computed once and
  // kept until the position moves back or the segment count changes.
  PayloadCounts PayloadStats();

  // whence 0: the position first becomes (0, 0); whence 1: from the current position; any other
  // whence: (0, eof). Then skips count bytes of the readable run; when fewer are readable,
  // answers (skippable, eof) and leaves the position as it was after the whence step.
  IoResult Seek(uint64_t count, int whence);

  // Drops the segments before ix (the rest move to the front) and sets ix to 0. Answers the
  // position after the drop. O(segments kept).
  Offset TrimAndSave();

  // --- For decoders that scan instead of reading byte by byte. ---

  // The bytes that the next reads return first, up to the end of one segment: the rest of the
  // current segment, or, at its end, the payload of the next non-empty segment that continues
  // the run. Empty at the end of the run. Does not move the position (no observable effect);
  // the view stays valid until the stream changes. Constant time except over empty segments.
  std::span<const uint8_t> peekSpan() const;

  // Moves the position past the first n bytes of peekSpan(), as Read of n bytes would. False, and
  // nothing moves, when n exceeds peekSpan().size().
  bool consume(size_t n);

  // The stream read. A decoder that has decoded every byte empties stream().packets (and sets
  // the position to (0, 0)); it reads the first segment's source with
  // stream().packets[0]->GetSrc().
  tcpStream& stream() const { return *stream_; }

 private:
  struct Pos {
    uint32_t ix;
    uint32_t ofs;
  };

  std::optional<uint8_t> readByteSlow();
  IoResult readSlow(std::span<uint8_t> buf);
  // Copies (or with dst null only counts) up to n bytes of the run from the position. Answers
  // the count and, in end, where the position would be after them.
  uint64_t readRun(uint8_t* dst, uint64_t n, Pos& end) const;
  // Bytes from the position through the first complete delim in the run; 0 when none.
  uint64_t findInRun(std::string_view delim) const;
  std::optional<std::string> readThrough(std::string_view delim);
  // Whether the position lies inside the stream (end of the stream included).
  bool validPos() const;
  // Index of the first non-empty segment after i that continues i's run, or none.
  std::optional<uint32_t> nextNonEmpty(uint32_t i) const;

  tcpStream* stream_;

  // PayloadStats' memory of the run containing cache_ix_: its end (one past the last segment)
  // and the payload bytes of its segments after cache_ix_.
  mutable const SavedPacket* cache_data_ = nullptr;
  mutable size_t cache_size_ = 0;
  mutable uint32_t cache_ix_ = 0;
  mutable uint32_t cache_end_ = 0;
  mutable uint64_t cache_after_ = 0;
};

}  // namespace bm::proto::tcp::sniffer
