#include "xnet/proxy/proxy.h"

#include <mutex>
#include <optional>

#include "core/base/mutex.h"
#include "xnet/envproxy.h"
#include "xnet/ip.h"
#include "xnet/proxy/socks5_exchange.h"

namespace bm::xnet::proxy {
namespace {

bm::Mutex direct_mu;
std::shared_ptr<const Dialer>& directSlot() {
  static std::shared_ptr<const Dialer> slot =
      std::make_shared<timeoutCapableDialer>(std::chrono::seconds(30), Duration(0));
  return slot;
}

std::shared_ptr<const Dialer> fromVariable(const Environ& env, const char* name) {
  std::string value = getenvFrom(env, name);
  if (value.empty()) {
    return nullptr;
  }
  if (value.find("://") == std::string::npos) {
    value = "socks://" + value;
  }
  auto u = parseURL(value);
  if (!u) {
    return nullptr;
  }
  auto socks = FromURL(&*u, Direct());
  if (!socks) {
    return nullptr;
  }
  std::string no_proxy = getenvFrom(env, "NO_PROXY");
  if (no_proxy.empty()) {
    no_proxy = getenvFrom(env, "no_proxy");
  }
  if (no_proxy.empty()) {
    return *socks;
  }
  auto per = std::make_shared<PerHost>(*socks, Direct());
  per->AddFromString(no_proxy);
  return per;
}

}  // namespace

std::shared_ptr<const Dialer> Direct() {
  std::lock_guard<bm::Mutex> lock(direct_mu);
  return directSlot();
}

void SetDirect(std::shared_ptr<const Dialer> dialer) {
  std::lock_guard<bm::Mutex> lock(direct_mu);
  directSlot() = std::move(dialer);
}

Result<std::shared_ptr<const Dialer>> FromURL(const URL* u, std::shared_ptr<const Dialer> forward) {
  if (u == nullptr || u->host.empty() || u->scheme.empty()) {
    return Err("proxy: invalid URL");
  }
  std::string user;
  std::string password;
  if (u->user) {
    user = u->user->username;
    if (u->user->has_password) {
      password = u->user->password;
    }
  }
  std::string host = u->host;
  if (u->port().empty()) {
    std::string with_port = host + ":1080";
    if (!splitHostPort(with_port)) {
      return Err("proxy: invalid Host " + host);
    }
    host = with_port;
  } else {
    // A decimal number from 1 to 65535, leading zeros and all, as the URL gives it.
    std::optional<uint16_t> port = parsePort(u->port());
    if (!port || *port == 0) {
      return Err("proxy: invalid port in " + host);
    }
  }
  if (u->scheme == "socks5" || u->scheme == "socks") {
    return std::shared_ptr<const Dialer>(
        std::make_shared<socks5>(user, password, "tcp", host, std::move(forward)));
  }
  return Err("proxy: unknown scheme: " + u->scheme);
}

std::shared_ptr<const Dialer> FromEnvironment(const Environ& env) {
  for (const char* name : {"SOCKS_SERVER", "ALL_PROXY", "all_proxy"}) {
    if (auto d = fromVariable(env, name)) {
      return d;
    }
  }
  return Direct();
}

Awaitable<Result<tcp::socket>> PerHost::Dial(std::string net, std::string address,
                                             SteadyTime deadline) const {
  auto hp = splitHostPort(address);
  if (!hp) {
    co_return Err(hp.error());
  }
  const auto& d = dialerForRequest(hp->host);
  co_return co_await d->Dial(std::move(net), std::move(address), deadline);
}

Awaitable<Result<tcp::socket>> socks5::Dial(std::string net, std::string address,
                                            SteadyTime deadline) const {
  if (net != "tcp" && net != "tcp4" && net != "tcp6") {
    co_return Err("proxy: no support for SOCKS5 proxy connections of type " + net);
  }
  // The whole exchange ends within the dial time-out, counted from here.
  SteadyTime at = deadline;
  if (auto* t = dynamic_cast<const timeoutCapableDialer*>(forward.get())) {
    at = std::min(at, SteadyClock::now() + t->dialTimeout());
  }
  auto conn = co_await forward->Dial(network, addr, at);
  if (!conn) {
    co_return conn;
  }
  tcp::socket sock = std::move(*conn);
  auto fail = [&sock](Error e) -> Result<tcp::socket> {
    ErrorCode ignored;
    sock.close(ignored);
    return Err(std::move(e));
  };
  auto ex = Socks5Exchange::begin(user, password, addr, address);
  if (!ex) {
    co_return fail(ex.error());
  }
  std::string buf;
  while (true) {
    std::string out = ex->takeOutput();
    if (!out.empty()) {
      std::string why = co_await writeAll(sock, out, at);
      if (!why.empty()) {
        co_return fail(ex->writeError(why));
      }
    }
    if (ex->done()) {
      break;
    }
    buf.resize(ex->need());
    if (!buf.empty()) {
      std::string why = co_await readFull(sock, buf, at);
      if (!why.empty()) {
        co_return fail(ex->readError(why));
      }
    }
    if (auto st = ex->feed(buf); !st) {
      co_return fail(st.error());
    }
  }
  co_return std::move(sock);
}

}  // namespace bm::xnet::proxy
