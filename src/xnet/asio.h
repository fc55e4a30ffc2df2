// The one header that brings in Asio for the agent's network code: the coroutine types, the TCP
// socket, and the deadline that every blocking step of a connection runs under. Beast and OpenSSL
// stay inside the HTTP client's own sources; nothing here includes them.
//
// Everything that uses these types runs on the io_context thread that owns the socket.
#pragma once

// Boost 1.74's Asio uses std::exchange and friends without including <utility> under C++20.
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/base/select.h"

namespace bm::xnet {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;
template <class T>
using Awaitable = asio::awaitable<T>;

// A one-shot timer that runs `on_fire` when `at` passes, unless the deadline is destroyed or
// disarmed first. `on_fire` usually cancels a socket, so the pending operation ends with
// operation_aborted and the caller asks fired() to tell a time-out from other failures.
class Deadline {
 public:
  Deadline(const asio::any_io_executor& ex, SteadyTime at, std::function<void()> on_fire)
      : state_(std::make_shared<State>()), timer_(ex) {
    state_->on_fire = std::move(on_fire);
    timer_.expires_at(at);
    timer_.async_wait([s = state_](const ErrorCode& ec) {
      if (ec || !s->on_fire) {
        return;
      }
      s->fired = true;
      s->on_fire();
    });
  }
  ~Deadline() { disarm(); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  bool fired() const { return state_->fired; }
  void disarm() {
    state_->on_fire = nullptr;
    timer_.cancel();
  }

 private:
  struct State {
    std::function<void()> on_fire;
    bool fired = false;
  };
  std::shared_ptr<State> state_;
  asio::steady_timer timer_;
};

// Go's words for a failed read or write: "EOF", "unexpected EOF" (a read cut short after some
// bytes), "i/o timeout", or the errno text.
std::string ioErrorText(const ErrorCode& ec, bool timed_out, bool partial = false);

// Reads exactly `buf.size()` bytes, or writes all of `data`, before `at`; the error text in Go's
// words, empty on success.
Awaitable<std::string> readFull(tcp::socket& sock, std::span<char> buf, SteadyTime at);
Awaitable<std::string> writeAll(tcp::socket& sock, std::string_view data, SteadyTime at);

}  // namespace bm::xnet
