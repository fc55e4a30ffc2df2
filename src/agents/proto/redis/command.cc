// From a decoded message to commands: the command word and arguments of each message, its digest,
// its text with credentials masked, and its event record, kept pending until an answer ends it.
#include "agents/proto/redis/redis.h"
#include "core/digest/redis/credentials.h"
#include "core/digest/redis/digest.h"
#include "core/digest/redis/words.h"
#include "core/ident/memo.h"
#include "core/text/ascii.h"
#include "log/log.h"

namespace bm::proto::redis {

namespace {

// A short description of a decoded message for debug lines: kind, element count and bytes, never
// the bytes themselves.
struct MsgShape {
  int kind;
  size_t elements;
  size_t bytes;
};

}  // namespace

bool RedisConnectionState::handleMessage(RedisMsgType kind, std::string_view label,
                                         uint32_t counter) {
  const bool prev_made_event = last_made_event_;
  last_made_event_ = false;
  auto shape = [&](size_t at) {
    MsgShape m{static_cast<int>(elems_[at].kind), 0, 0};
    for (size_t i = at + 1; i < elems_[at].end; i = elems_[i].end) {
      ++m.elements;
    }
    for (size_t i = at; i < elems_[at].end; ++i) {
      m.bytes += elems_[i].len;
    }
    return m;
  };
  switch (kind) {
    case RedisMsgType::MsgEmptyLine:
      return true;
    case RedisMsgType::MsgString: {
      args_.clear();
      const std::string_view command = textOf(elems_[0]);
      if (!makeEvent(command, args_) && prev_made_event && log::Enabled(log::DEBUG)) {
        const MsgShape m = shape(0);
        log::Debugf("{{{}}} {}[{}/{}] [UNKVERB:{} bytes] {{msg:{} bytes:{}}}", origin_, label,
                    counter, 1, command.size(), m.kind, m.bytes);
      }
      return true;
    }
    case RedisMsgType::MsgArray:
      break;
    default:
      log::Debugf("{{{}}} {}[{}/{}] CORRUPT PACKET [{}]", origin_, label, counter, 1,
                  static_cast<int>(kind));
      return false;
  }
  size_t at = 0;
  for (int level = 0;; ++level) {
    const Elem& a = elems_[at];
    if (log::Enabled(log::DEBUG)) {
      const MsgShape m = shape(at);
      if (level == 0) {
        log::Debugf("{{{}}} {}[{}/{}] OK PACKET [arraylen:{}] {{msg:{} elements:{} bytes:{}}}",
                    origin_, label, counter, level + 1, m.elements, m.kind, m.elements, m.bytes);
      } else {
        log::Debugf("{{{}}} {}[{}/{}] [arraylen:{}]", origin_, label, counter, level + 1,
                    m.elements);
      }
    }
    const size_t first = at + 1;
    if (first >= a.end) {
      return true;  // an empty array produces nothing
    }
    args_.clear();
    for (size_t i = elems_[first].end; i < a.end; i = elems_[i].end) {
      const Elem& e = elems_[i];
      if (e.kind == RedisMsgType::MsgString || e.kind == RedisMsgType::MsgInteger) {
        args_.push_back(textOf(e));
      } else {
        args_.emplace_back("?");
      }
    }
    const Elem& f = elems_[first];
    if (f.kind == RedisMsgType::MsgString) {
      const std::string_view command = textOf(f);
      if (!makeEvent(command, args_) && prev_made_event) {
        log::Debugf("{{{}}} {}[{}/{}] [UNKVERB:{} bytes]", origin_, label, counter, level + 2,
                    command.size());
      }
      return true;
    }
    if (f.kind != RedisMsgType::MsgArray) {
      log::Debugf("{{{}}} {}[{}/{}] CORRUPT PACKET [{}]", origin_, label, counter, level + 2,
                  static_cast<int>(f.kind));
      return false;
    }
    at = first;
  }
}

bool RedisConnectionState::makeEvent(std::string_view command,
                                     std::span<const std::string_view> args) {
  const std::string_view verb = digest::redis::Digest(command, args, digest_);
  if (verb.empty()) {
    return false;
  }
  const bool keep = KeepQueryText.load(std::memory_order_relaxed);
  QueryEvent::Fields f;
  if (keep && (!digest::redis::mayCarryCredentials(verb) || plainText(verb, command, args))) {
    f.join_text = true;
    f.command = command;
    f.args = args;
  } else {
    if (!keep) {
      text_.clear();
    }
    f.text = text_;
  }
  f.query = ident::cachedIDFromString(digest_);
  f.origin = origin_;
  f.verb = verb;
  f.digest = digest_;
  f.timestamp = on_request_ts_;
  f.text_kept = keep;
  pending_events_.push_back(QueryEvent::make(f));
  last_made_event_ = true;
  return true;
}

bool RedisConnectionState::plainText(std::string_view verb, std::string_view command,
                                     std::span<const std::string_view> args) {
  text_.clear();
  using Words = digest::redis::Words<std::string_view>;
  std::string_view w;
  // First pass: does any word carry a credential? The usual command has none and keeps its text
  // as sent.
  bool any = false;
  {
    Words words(command, args);
    words.next(w);
    digest::redis::CredentialScan scan(verb);
    while (!any && words.next(w)) {
      any = scan.next(w);
    }
  }
  if (any && verb == "auth") {
    text_ = "auth ?";  // every argument is a credential: not even their count is shown
    return false;
  }
  if (verb == "auth") {
    text_ = "auth";
    return false;
  }
  if (!any) {
    return true;
  }
  Words words(command, args);
  words.next(w);
  text_.append(w);
  digest::redis::CredentialScan scan(verb);
  while (words.next(w)) {
    text_ += ' ';
    text_.append(scan.next(w) ? std::string_view("?") : w);
  }
  trimText();
  return false;
}

void RedisConnectionState::trimText() {
  const std::string_view t = text::TrimSpace(text_);
  if (t.size() != text_.size()) {
    const auto lead = static_cast<size_t>(t.data() - text_.data());
    text_.erase(lead + t.size());
    text_.erase(0, lead);
  }
}

}  // namespace bm::proto::redis
