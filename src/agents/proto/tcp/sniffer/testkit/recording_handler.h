// Test support: a TcpConnectionHandler that records every call (with its time, whether it had a
// reader, the bytes the reader could read and the number of buffered segments) and answers from
// a script. The record is shared, so it stays readable after the sniffer has dropped the handler,
// and it locks, so tests may read it while a connection task runs.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agents/proto/tcp/sniffer/handler.h"

namespace bm::proto::tcp::sniffer::testkit {

struct HandlerCall {
  enum Kind { kClear, kRequest, kReset, kResponse };
  Kind kind = kClear;
  bm::Time t;
  bool hasReader = false;
  std::string bytes;    // the readable run from the reader's start
  size_t segments = 0;  // segments in the reader's stream
  uint64_t conn = 0;    // the number of the handler that was called (factory order, from 1)

  // "req(bytes)", "resp(bytes)", "req()" without a reader, "reset", "clear".
  std::string str() const;
};

class CallLog {
 public:
  // Answers a request or response call; the default answers DecoderConsumed. May throw to
  // simulate a failing decoder. Called without the log's lock.
  using Script = std::function<DecoderResponse(const HandlerCall&)>;

  void setScript(Script s);
  std::vector<HandlerCall> calls() const;
  // The calls' str() forms joined by single blanks.
  std::string summary() const;
  void clear();

  // A factory making RecordingHandlers that write here. The log must outlive every handler.
  TcpConnectionHandlerFactory factory();

 private:
  friend class RecordingHandler;
  DecoderResponse record(HandlerCall c);

  mutable std::mutex mu_;
  std::vector<HandlerCall> calls_;
  Script script_;
  uint64_t made_ = 0;
};

class RecordingHandler final : public TcpConnectionHandler {
 public:
  RecordingHandler(CallLog& log, uint64_t n) : log_(log), n_(n) {}
  void OnClear() override;
  DecoderResponse OnRequest(bm::Time t, TcpReader* reader) override;
  void OnReset() override;
  DecoderResponse OnResponse(bm::Time t, TcpReader* reader) override;

 private:
  HandlerCall make(HandlerCall::Kind k, bm::Time t, TcpReader* reader) const;
  CallLog& log_;
  uint64_t n_;
};

}  // namespace bm::proto::tcp::sniffer::testkit
