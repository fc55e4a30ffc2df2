// The words of a Redis command as the digest and the event text see them: the blank-separated
// pieces of the command word (an inline command arrives as one line; white space around a piece
// is trimmed and empty pieces are dropped), then the arguments as given. Views only: iterating
// never allocates; the words stay valid as long as the command and its arguments.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "core/text/ascii.h"

namespace bm::digest::redis {

// The next blank-separated piece of `rest`, trimmed, skipping empty ones; false when none is left.
inline bool nextPiece(std::string_view& rest, std::string_view& piece) {
  while (!rest.empty()) {
    // A plain loop: command words are short, and a call of memchr costs more than they do.
    size_t blank = 0;
    while (blank < rest.size() && rest[blank] != ' ') {
      ++blank;
    }
    std::string_view p = blank == rest.size() ? rest : rest.substr(0, blank + 1);
    rest.remove_prefix(p.size());
    p = text::TrimSpace(p);
    if (!p.empty()) {
      piece = p;
      return true;
    }
  }
  return false;
}

template <class Arg>
class Words {
 public:
  Words(std::string_view command, std::span<const Arg> args) : rest_(command), args_(args) {}

  // The words not yet taken.
  size_t count() const {
    std::string_view rest = rest_;
    std::string_view w;
    size_t n = 0;
    while (nextPiece(rest, w)) {
      ++n;
    }
    return n + (args_.size() - next_arg_);
  }

  // The next word; `from_command` tells whether it is a piece of the command word.
  bool next(std::string_view& w, bool& from_command) {
    if (nextPiece(rest_, w)) {
      from_command = true;
      return true;
    }
    if (next_arg_ < args_.size()) {
      w = std::string_view(args_[next_arg_++]);
      from_command = false;
      return true;
    }
    return false;
  }
  bool next(std::string_view& w) {
    bool from_command = false;
    return next(w, from_command);
  }

 private:
  std::string_view rest_;
  std::span<const Arg> args_;
  size_t next_arg_ = 0;
};

}  // namespace bm::digest::redis
