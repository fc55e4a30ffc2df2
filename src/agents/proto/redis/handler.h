// The sniffer's decoder interface, as the Redis decoder names it.
#pragma once

#include "agents/proto/tcp/sniffer/handler.h"

namespace bm::proto::redis {

using tcp::sniffer::DecoderResponse;
using tcp::sniffer::TcpConnectionHandler;
using tcp::sniffer::TcpConnectionHandlerFactory;

}  // namespace bm::proto::redis
