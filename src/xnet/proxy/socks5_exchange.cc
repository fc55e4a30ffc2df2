#include "xnet/proxy/socks5_exchange.h"

#include <fmt/format.h>

#include "xnet/ip.h"
#include "xnet/url.h"

namespace bm::xnet::proxy {
namespace {

const char* replyText(uint8_t code) {
  switch (code) {
    case 0:
      return "";
    case 1:
      return "general failure";
    case 2:
      return "connection forbidden";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return "unknown error";
  }
}

}  // namespace

Result<Socks5Exchange> Socks5Exchange::begin(std::string user, std::string password,
                                             std::string proxy_addr, std::string_view target) {
  auto hp = splitHostPort(target);
  if (!hp) {
    return Err(hp.error());
  }
  // Go's strconv.Atoi: an optional sign, then decimal digits.
  std::string_view p = hp->port;
  std::string_view digits = p;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  bool ok = !digits.empty() && digits.size() <= 18;
  long long value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    value = value * 10 + (c - '0');
  }
  if (!ok) {
    return Err("proxy: failed to parse port number: " + std::string(p));
  }
  if (negative) {
    value = -value;
  }
  if (value < 1 || value > 0xffff) {
    return Err("proxy: port number out of range: " + std::string(p));
  }
  Socks5Exchange ex;
  ex.user_ = std::move(user);
  ex.password_ = std::move(password);
  ex.addr_ = std::move(proxy_addr);
  ex.host_ = std::move(hp->host);
  ex.port_ = static_cast<uint16_t>(value);
  if (!ex.user_.empty() && ex.user_.size() <= 255 && ex.password_.size() <= 255) {
    ex.out_ = std::string("\x05\x02\x00\x02", 4);
  } else {
    ex.out_ = std::string("\x05\x01\x00", 3);
  }
  ex.written_ = Written::kGreeting;
  return ex;
}

std::string Socks5Exchange::takeOutput() { return std::exchange(out_, std::string()); }

size_t Socks5Exchange::need() const {
  switch (stage_) {
    case Stage::kGreeting:
    case Stage::kAuth:
    case Stage::kPort:
      return 2;
    case Stage::kConnect:
      return 4;
    case Stage::kDomainLength:
      return 1;
    case Stage::kAddress:
      return address_len_;
    case Stage::kDone:
      return 0;
  }
  return 0;
}

Status Socks5Exchange::makeConnectRequest() {
  std::string req("\x05\x01\x00", 3);
  if (auto ip = parseIP(host_)) {
    IP u = ip->unmap();
    if (u.is4()) {
      req += '\x01';
    } else {
      req += '\x04';
    }
    req.append(reinterpret_cast<const char*>(u.bytes().data()), u.size());
  } else {
    if (host_.size() > 255) {
      stage_ = Stage::kDone;
      return Err("proxy: destination hostname too long: " + host_);
    }
    req += '\x03';
    req += static_cast<char>(host_.size());
    req += host_;
  }
  req += static_cast<char>(port_ >> 8);
  req += static_cast<char>(port_ & 0xff);
  out_ = std::move(req);
  written_ = Written::kConnect;
  stage_ = Stage::kConnect;
  return Ok();
}

Status Socks5Exchange::feed(std::string_view b) {
  if (b.size() != need() || stage_ == Stage::kDone) {
    stage_ = Stage::kDone;
    return Err("proxy: internal error: SOCKS5 exchange fed out of turn");
  }
  auto byte = [&](size_t i) { return static_cast<uint8_t>(b[i]); };
  switch (stage_) {
    case Stage::kGreeting:
      if (byte(0) != 5) {
        stage_ = Stage::kDone;
        return Err(
            fmt::format("proxy: SOCKS5 proxy at {} has unexpected version {}", addr_, byte(0)));
      }
      if (byte(1) == 0xff) {
        stage_ = Stage::kDone;
        return Err(fmt::format("proxy: SOCKS5 proxy at {} requires authentication", addr_));
      }
      if (byte(1) == 2) {
        out_ = "\x01";
        out_ += static_cast<char>(user_.size());
        out_ += user_;
        out_ += static_cast<char>(password_.size());
        out_ += password_;
        written_ = Written::kAuth;
        stage_ = Stage::kAuth;
        return Ok();
      }
      return makeConnectRequest();
    case Stage::kAuth:
      if (byte(1) != 0) {
        stage_ = Stage::kDone;
        return Err(fmt::format("proxy: SOCKS5 proxy at {} rejected username/password", addr_));
      }
      return makeConnectRequest();
    case Stage::kConnect: {
      std::string_view why = replyText(byte(1));
      if (!why.empty()) {
        stage_ = Stage::kDone;
        return Err(fmt::format("proxy: SOCKS5 proxy at {} failed to connect: {}", addr_, why));
      }
      switch (byte(3)) {
        case 1:
          address_len_ = 4;
          stage_ = Stage::kAddress;
          break;
        case 4:
          address_len_ = 16;
          stage_ = Stage::kAddress;
          break;
        case 3:
          stage_ = Stage::kDomainLength;
          break;
        default:
          stage_ = Stage::kDone;
          return Err(fmt::format("proxy: got unknown address type {} from SOCKS5 proxy at {}",
                                 byte(3), addr_));
      }
      return Ok();
    }
    case Stage::kDomainLength:
      address_len_ = byte(0);
      stage_ = address_len_ == 0 ? Stage::kPort : Stage::kAddress;
      return Ok();
    case Stage::kAddress:
      stage_ = Stage::kPort;
      return Ok();
    case Stage::kPort:
      stage_ = Stage::kDone;
      return Ok();
    case Stage::kDone:
      break;
  }
  return Ok();
}

Error Socks5Exchange::writeError(std::string_view cause) const {
  const char* what = "greeting to";
  if (written_ == Written::kAuth) {
    what = "authentication request to";
  } else if (written_ == Written::kConnect) {
    what = "connect request to";
  }
  return Error(fmt::format("proxy: failed to write {} SOCKS5 proxy at {}: {}", what, addr_, cause));
}

Error Socks5Exchange::readError(std::string_view cause) const {
  const char* what = "greeting";
  switch (stage_) {
    case Stage::kGreeting:
      what = "greeting";
      break;
    case Stage::kAuth:
      what = "authentication reply";
      break;
    case Stage::kConnect:
      what = "connect reply";
      break;
    case Stage::kDomainLength:
      what = "domain length";
      break;
    case Stage::kAddress:
      what = "address";
      break;
    case Stage::kPort:
    case Stage::kDone:
      what = "port";
      break;
  }
  return Error(
      fmt::format("proxy: failed to read {} from SOCKS5 proxy at {}: {}", what, addr_, cause));
}

}  // namespace bm::xnet::proxy
