#include "agents/proto/tcp/sniffer/testkit/recording_handler.h"

#include <utility>

namespace bm::proto::tcp::sniffer::testkit {

std::string HandlerCall::str() const {
  switch (kind) {
    case kClear:
      return "clear";
    case kReset:
      return "reset";
    case kRequest:
      return hasReader ? "req(" + bytes + ")" : "req()";
    case kResponse:
      return hasReader ? "resp(" + bytes + ")" : "resp()";
  }
  return "?";
}

void CallLog::setScript(Script s) {
  std::lock_guard<std::mutex> lock(mu_);
  script_ = std::move(s);
}

std::vector<HandlerCall> CallLog::calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

std::string CallLog::summary() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::string out;
  for (const HandlerCall& c : calls_) {
    if (!out.empty()) {
      out += ' ';
    }
    out += c.str();
  }
  return out;
}

void CallLog::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.clear();
}

TcpConnectionHandlerFactory CallLog::factory() {
  return [this]() -> std::unique_ptr<TcpConnectionHandler> {
    uint64_t n;
    {
      std::lock_guard<std::mutex> lock(mu_);
      n = ++made_;
    }
    return std::make_unique<RecordingHandler>(*this, n);
  };
}

DecoderResponse CallLog::record(HandlerCall c) {
  Script script;
  {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(c);
    script = script_;
  }
  if ((c.kind == HandlerCall::kRequest || c.kind == HandlerCall::kResponse) && script) {
    return script(c);
  }
  return DecoderResponse::DecoderConsumed;
}

HandlerCall RecordingHandler::make(HandlerCall::Kind k, bm::Time t, TcpReader* reader) const {
  HandlerCall c;
  c.kind = k;
  c.t = t;
  c.conn = n_;
  if (reader != nullptr) {
    c.hasReader = true;
    c.segments = reader->stream().packets.size();
    TcpReader peek(reader->stream());  // leaves the decoder's reader where it is
    peek.ix = reader->ix;
    peek.offset = reader->offset;
    while (true) {
      std::span<const uint8_t> s = peek.peekSpan();
      if (s.empty()) {
        break;
      }
      c.bytes.append(reinterpret_cast<const char*>(s.data()), s.size());
      peek.consume(s.size());
    }
  }
  return c;
}

void RecordingHandler::OnClear() { log_.record(make(HandlerCall::kClear, {}, nullptr)); }

DecoderResponse RecordingHandler::OnRequest(bm::Time t, TcpReader* reader) {
  return log_.record(make(HandlerCall::kRequest, t, reader));
}

void RecordingHandler::OnReset() { log_.record(make(HandlerCall::kReset, {}, nullptr)); }

DecoderResponse RecordingHandler::OnResponse(bm::Time t, TcpReader* reader) {
  return log_.record(make(HandlerCall::kResponse, t, reader));
}

}  // namespace bm::proto::tcp::sniffer::testkit
