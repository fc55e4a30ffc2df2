// The network client of the AWS Systems Manager parameter store, as the option set reads it at
// start-up: GetParametersByPath with decryption, one page per call, signed with Signature Version
// 4, credentials and region found as AWS clients find them by default (credentials.h).
//
// It runs before the process's network set-up and so never uses the process-wide transport: the
// endpoint is reached directly or through the environment's HTTPS_PROXY rule (loopback and
// NO_PROXY hosts direct), trusting the system's roots or the file of AWS_CA_BUNDLE; `proxy-uri`
// and the certificate options do not apply. Retries follow the standard mode of AWS clients (3
// attempts, throttling and transient failures, a random wait below min(2^(n-1) s, 20 s)).
//
// Made by the factory on the main flow, used from that thread only. Secrets (the secret key, the
// session token, the signature, the metadata token, the parameter values) never reach a log line
// or an error text.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "config/config.h"
#include "config/parameter_store.h"
#include "config/ssm/credentials.h"
#include "core/base/result.h"
#include "core/base/time.h"
#include "xnet/url.h"

namespace bm::xnet::http {
class Transport;
}

namespace bm::config::ssm {

inline constexpr char kUserAgent[] = "du-derur-uvadu/1.8.429";
inline constexpr size_t kMaxAnswer = 4 << 20;
inline constexpr int kMaxAttempts = 3;

struct Options {
  // Stands for the process environment (AWS_* variables, HOME, the proxy variables).
  xnet::Environ env;
  // The source of X-Amz-Date; null: the system clock.
  const Clock* clock = nullptr;
  // Waits between attempts; null: sleeps.
  std::function<void(Duration)> sleep;
  // Uniform in [0, 1) for the wait; null: a random engine of its own.
  std::function<double()> random;
};

// The explicit settings, read when the client is made.
struct Settings {
  std::optional<xnet::URL> endpoint;           // AWS_ENDPOINT_URL_SSM, else AWS_ENDPOINT_URL
  std::optional<std::string> ca_bundle_pem;    // the content of AWS_CA_BUNDLE's file
  std::optional<xnet::URL> metadata_endpoint;  // nothing when AWS_EC2_METADATA_DISABLED=true
};
// Errors name the variable and why it cannot be used (without the "failed to create" words).
Result<Settings> readSettings(const xnet::Environ& env);

// The endpoint for a region without an explicit one.
std::string regionalEndpoint(std::string_view region);

class Client final : public ParameterStore {
 public:
  // Touches no network; fails only on a malformed explicit setting, with
  // "failed to create ssm client: <why>".
  static Result<std::unique_ptr<Client>> make(Options options);

  Result<std::optional<GetParametersByPathOutput>> GetParametersByPath(
      const GetParametersByPathInput& in) override;

 private:
  Client(Options options, Settings settings);
  // Region, credentials, endpoint and transport, once.
  Status resolve();

  Options options_;
  Settings settings_;
  Chain chain_;
  bool resolved_ = false;
  std::string region_;
  Credentials creds_;
  xnet::URL endpoint_;
  std::string host_;  // the Host header as sent and signed
  std::shared_ptr<xnet::http::Transport> transport_;
};

// The factory that the start-up installs with Config::setParameterStoreFactory.
ParameterStoreFactory factory(Options options);

}  // namespace bm::config::ssm
