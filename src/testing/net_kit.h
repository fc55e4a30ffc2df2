// Network test rigs: a PKI made with the openssl command (two CAs, server certificates under them
// and a self-signed one), a driver for tests/fakes/httpfake.py (the scripted HTTP and HTTPS
// server), and the proxies tinyproxy and microsocks started on free ports. For tests only; call
// from the test's thread. Children are stopped and reaped when their objects are destroyed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/test_kit.h"

namespace bm::testkit {

// Certificates and keys as PEM files in a temporary directory.
struct CertKey {
  std::string cert;
  std::string key;
};
class TestPki {
 public:
  TestPki();
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  std::string dir() const { return dir_.path(); }

  std::string ca1;  // CA certificates
  std::string ca2;
  CertKey server;       // under CA1: DNS:localhost, IP:127.0.0.1, IP:::1
  CertKey name_only;    // under CA1: DNS:localhost
  CertKey other_name;   // under CA1: DNS:other.example
  CertKey server_ca2;   // under CA2: DNS:localhost, IP:127.0.0.1
  CertKey self_signed;  // DNS:localhost, IP:127.0.0.1

 private:
  bool make(const std::string& cmd);
  CertKey issue(const std::string& name, const std::string& ca, const std::string& san);

  TempDir dir_{"bm_pki"};
  bool ok_ = true;
  std::string error_;
};

// The python interpreter for the fakes: Debian's /usr/bin/python3 when present.
std::string python3();

class HttpFake {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    CertKey tls;         // empty: plain HTTP
    std::string script;  // empty: tests/fakes/httpfake.py
    std::vector<std::string> extra_args;
    // Put before the interpreter, e.g. {"ip", "netns", "exec", "NS"}.
    std::vector<std::string> prefix;
  };
  explicit HttpFake(const Options& options);
  HttpFake() : HttpFake(Options{}) {}
  ~HttpFake();
  HttpFake(const HttpFake&) = delete;
  HttpFake& operator=(const HttpFake&) = delete;

  bool ok() const { return port_ != 0; }
  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }

  // Sends one command line and gives its answer (an object with "error" when none came).
  nlohmann::json command(const nlohmann::json& cmd);
  void script(const std::string& method, const std::string& path, nlohmann::json answers);
  nlohmann::json records();
  nlohmann::json conns();

 private:
  std::string readLine(int timeout_ms);

  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string pending_;
  uint16_t port_ = 0;
};

// The path of a file of tests/fakes/ ("tlsfront.py").
std::string fakePath(const std::string& name);

// A child process with a port: tinyproxy or microsocks.
class ProxyProcess {
 public:
  ~ProxyProcess();
  bool ok() const { return pid_ > 0 && port_ != 0; }
  uint16_t port() const { return port_; }
  std::string log() const { return slurp(log_path_); }

  // tinyproxy in the foreground with `extra` lines added to its configuration.
  // With `netns`, it runs inside that network namespace.
  static std::unique_ptr<ProxyProcess> tinyproxy(const TempDir& dir,
                                                 const std::vector<std::string>& extra = {},
                                                 const std::string& netns = "");
  // microsocks, with a user and password when given.
  static std::unique_ptr<ProxyProcess> microsocks(const TempDir& dir, const std::string& user = "",
                                                  const std::string& password = "");

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::string log_path_;
};

// Whether a TCP port on 127.0.0.1 accepts connections.
bool portOpen(uint16_t port);

}  // namespace bm::testkit
