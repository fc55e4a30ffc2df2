// The server bindings: the addresses the Redis server listens on, in one canonical text form so
// that two lists compare as texts. Items are "a.b.c.d:port" or "[v6]:port" (an IPv4-mapped address
// in the IPv4 form, the address 0 as "[::]"), optionally tied to a container's network namespace:
// "HN=0123456789ab@(10.0.0.5:6379,[::1]:6379)".
//
// A Bindings is a plain value; any thread. Parsing with resolution asks the system resolver and may
// block on DNS.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "xnet/bindstr.h"

namespace bm::sys::ps {

class Bindings {
 public:
  // `bind` must hold canonical items (as sanitizedBinds makes them); nothing when it is empty.
  static std::optional<Bindings> make(std::vector<std::string> bind, std::string ns);

  const std::vector<std::string>& bind() const { return bind_; }
  // Empty for the host's own network namespace, else the container's name.
  const std::string& ns() const { return namespace_; }

  // The items joined by ','; with a namespace, the namespace, "@(", the items and ")".
  std::string String() const;
  // Some item is an IPv6 one.
  bool RequiresIPv6() const;

 private:
  Bindings(std::vector<std::string> bind, std::string ns)
      : bind_(std::move(bind)), namespace_(std::move(ns)) {}

  std::vector<std::string> bind_;
  std::string namespace_;
};

// Parses a bindings text. With `resolve`, host-name items become every address of the host and the
// list is sorted in byte order; without it every item must be an address and port and the order is
// kept. Duplicates stay. Nothing for an invalid text.
std::optional<Bindings> ParseBindings(std::string_view text, bool resolve);
std::optional<Bindings> ParseBindings(std::string_view text, bool resolve,
                                      const xnet::HostResolver& resolver);

// The canonical list of the items, or nothing when one fails or there are none.
std::optional<std::vector<std::string>> sanitizedBinds(std::span<const std::string_view> items,
                                                       bool resolve);
std::optional<std::vector<std::string>> sanitizedBinds(std::span<const std::string_view> items,
                                                       bool resolve,
                                                       const xnet::HostResolver& resolver);

// The text of an absent Bindings is empty.
std::string String(const std::optional<Bindings>& b);

// The two texts are the same.
bool Equal(const std::optional<Bindings>& a, const std::optional<Bindings>& b);

// a contains b: both absent, or the same namespace and either the same items in the same order
// (equal counts) or, when a has more items, every item of b among a's.
bool Contains(const std::optional<Bindings>& a, const std::optional<Bindings>& b);

}  // namespace bm::sys::ps
