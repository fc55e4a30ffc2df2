// Test support: a connection handler that counts the commands of whole RESP requests by their
// verb (lower case), for live captures checked against the server's own command statistics. It
// answers DecoderNeedMore while a request is incomplete. Any thread; the counts lock.
#pragma once

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agents/proto/tcp/sniffer/handler.h"
#include "agents/proto/tcp/sniffer/tcp_reader.h"
#include "core/base/mutex.h"

namespace bm::proto::tcp::sniffer::capture::testkit {

// Appends the verb of each whole RESP array of bulk strings in `s`; false when `s` ends inside one
// (or holds something else).
inline bool respVerbs(const std::string& s, std::vector<std::string>& verbs) {
  size_t at = 0;
  auto number = [&](char tag, long& v) {
    if (at >= s.size() || s[at] != tag) {
      return false;
    }
    size_t e = s.find("\r\n", at);
    if (e == std::string::npos) {
      return false;
    }
    v = std::atol(s.c_str() + at + 1);
    at = e + 2;
    return true;
  };
  while (at < s.size()) {
    long n = 0;
    if (!number('*', n)) {
      return false;
    }
    for (long i = 0; i < n; i++) {
      long len = 0;
      if (!number('$', len) || at + static_cast<size_t>(len) + 2 > s.size()) {
        return false;
      }
      if (i == 0) {
        std::string verb = s.substr(at, static_cast<size_t>(len));
        for (char& c : verb) {
          c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        }
        verbs.push_back(std::move(verb));
      }
      at += static_cast<size_t>(len) + 2;
    }
  }
  return true;
}

class VerbCounts {
 public:
  // Called (under the counts' lock) the first time a verb is seen.
  std::function<void(const std::string& verb)> onFirst;

  long get(const std::string& verb) const {
    std::lock_guard lock(mu_);
    auto it = count_.find(verb);
    return it == count_.end() ? 0 : it->second;
  }
  std::map<std::string, long> all() const {
    std::lock_guard lock(mu_);
    return count_;
  }
  void add(const std::vector<std::string>& verbs) {
    std::lock_guard lock(mu_);
    for (const std::string& verb : verbs) {
      if (count_[verb]++ == 0 && onFirst) {
        onFirst(verb);
      }
    }
  }

 private:
  mutable bm::Mutex mu_;
  std::map<std::string, long> count_;
};

class VerbHandler final : public TcpConnectionHandler {
 public:
  explicit VerbHandler(VerbCounts& counts) : counts_(counts) {}
  void OnClear() override {}
  void OnReset() override {}
  DecoderResponse OnRequest(bm::Time /*t*/, TcpReader* r) override {
    if (r == nullptr) {
      return DecoderResponse::DecoderConsumed;
    }
    std::string bytes;
    TcpReader peek(r->stream());  // leaves the sniffer's reader where it is
    peek.ix = r->ix;
    peek.offset = r->offset;
    for (auto s = peek.peekSpan(); !s.empty(); s = peek.peekSpan()) {
      bytes.append(reinterpret_cast<const char*>(s.data()), s.size());
      peek.consume(s.size());
    }
    std::vector<std::string> verbs;
    if (!respVerbs(bytes, verbs)) {
      return DecoderResponse::DecoderNeedMore;
    }
    counts_.add(verbs);
    return DecoderResponse::DecoderConsumed;
  }
  DecoderResponse OnResponse(bm::Time /*t*/, TcpReader* /*r*/) override {
    return DecoderResponse::DecoderConsumed;
  }

 private:
  VerbCounts& counts_;
};

// A factory of VerbHandlers counting into `counts`, which must outlive them.
inline TcpConnectionHandlerFactory verbCounting(VerbCounts& counts) {
  return [&counts] { return std::make_unique<VerbHandler>(counts); };
}

}  // namespace bm::proto::tcp::sniffer::capture::testkit
