// The per-connection decoder interface the sniffer drives, as the Redis decoder sees it. The
// connection table owns the handlers and calls them one at a time per connection, without the
// sniffer lock, on the capture thread or on the connection's own task.
#pragma once

#include <cstdint>
#include <string>

#include "agents/proto/tcp/sniffer/tcp_reader.h"
#include "core/base/time.h"

namespace bm::proto::redis {

// A decoder's answer on a message.
enum class DecoderResponse : uint8_t {
  DecoderNeedMore = 0,  // the message is incomplete: keep the buffered segments
  DecoderConsumed = 1,  // the message is done: drop the buffered segments
  DecoderGiveUp = 2,    // stop decoding the connection
};

// One record from the metrics agent.
struct MetricAgentData {
  uint8_t Type = 0;
  std::string Name;
  std::string Value;
};

// In slot order. OnRequest and OnResponse take the capture time and a reader over the buffered
// segments of that direction, or none.
class TcpConnectionHandler {
 public:
  virtual ~TcpConnectionHandler() = default;
  virtual void OnClear() = 0;
  virtual void OnConninfo(const MetricAgentData& record) = 0;
  virtual DecoderResponse OnRequest(bm::Time t, tcp::sniffer::TcpReader* reader) = 0;
  virtual void OnReset() = 0;
  virtual DecoderResponse OnResponse(bm::Time t, tcp::sniffer::TcpReader* reader) = 0;
};

}  // namespace bm::proto::redis
