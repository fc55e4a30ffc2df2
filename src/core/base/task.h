// Task launchers. goPlain starts a named thread for a long-running task; an exception that escapes
// the task is a panic: its text and stack go to standard error and the process ends with exit
// code 2 (the robust runner, which restarts its tasks, is built on the same report).
#pragma once

#include <exception>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "core/base/panic.h"
#include "core/base/process.h"
#include "core/rtprof/rtprof.h"

namespace bm {

// Names the calling thread (the kernel keeps the first 15 bytes).
void setThreadName(const std::string& name);

// Reports the exception in flight as a panic and ends the process with exit code 2.
[[noreturn]] void dieOfPanic(const std::exception_ptr& error);

// Starts `fn` on a new thread named `name`. `fn` may take a std::stop_token, which the returned
// jthread requests when it is destroyed or asked to stop.
template <class F>
std::jthread goPlain(std::string name, F&& fn) {
  rtprof::noteThreadCreate();
  return std::jthread(
      [name = std::move(name), fn = std::forward<F>(fn)](std::stop_token stop) mutable {
        setThreadName(name);
        try {
          if constexpr (std::is_invocable_v<F&, std::stop_token>) {
            fn(std::move(stop));
          } else {
            fn();
          }
        } catch (...) {
          dieOfPanic(std::current_exception());
        }
      });
}

}  // namespace bm
