// Where the parameter-store client finds its credentials and region, as AWS clients do by
// default: the environment, the profile of the shared credentials and config files, and the
// instance metadata service (IMDSv2 only, never through a proxy, 1 s per connection and request,
// one attempt). Container credentials, web identity, SSO, roles and credential processes are not
// built; a profile that asks for one of them is an error naming its key.
//
// One Chain per client, used from the caller's thread only. Everything is read from the injected
// environment entries; files are read at the first question and their content kept.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "config/ssm/shared_file.h"
#include "config/ssm/sigv4.h"
#include "core/base/result.h"
#include "xnet/url.h"

namespace bm::xnet::http {
class Transport;
}

namespace bm::config::ssm {

inline constexpr char kNoCredentials[] =
    "ssm: no AWS credentials found (environment, shared credentials and config files, instance "
    "metadata)";
inline constexpr char kNoRegion[] =
    "ssm: no AWS region (set AWS_REGION or a region in the shared config file)";

// The whole content of a file of at most `limit` bytes. Errors read "open <path>: <why>" as Go's;
// errno is left as the failure's.
Result<std::string> readSmallFile(const std::string& path, size_t limit);

// 1 to 63 lower-case letters, digits and '-': what may become part of a host name.
bool validRegion(std::string_view region);

// The instance metadata service: a token first (PUT latest/api/token), then each GET with it.
// Every failure answers nothing (a debug line says why, never a secret).
class MetadataClient {
 public:
  explicit MetadataClient(xnet::URL endpoint);
  std::optional<Credentials> credentials();
  std::optional<std::string> region();

 private:
  std::optional<std::string> get(const std::string& path);
  bool ensureToken();

  xnet::URL endpoint_;
  std::shared_ptr<xnet::http::Transport> client_transport_;
  bool token_tried_ = false;
  std::optional<std::string> token_;
};

class Chain {
 public:
  // `metadata_endpoint`: the service's URL, or nothing when AWS_EC2_METADATA_DISABLED is true.
  Chain(xnet::Environ env, std::optional<xnet::URL> metadata_endpoint);

  // The first source that yields a key pair; "no credentials" when none does.
  Result<Credentials> credentials();
  // The first source that yields a region, validated.
  Result<std::string> region();
  // Where credentials() found its key pair ("environment", "shared credentials file", "shared
  // config file", "instance metadata"), for debug lines.
  const std::string& credentialSource() const { return credential_source_; }

 private:
  struct Profile {
    std::string name;
    std::optional<SharedSection> credentials;  // the section of the shared credentials file
    std::optional<SharedSection> config;       // the section of the shared config file
  };
  Result<const Profile*> profile();
  MetadataClient* metadata();

  xnet::Environ env_;
  std::optional<xnet::URL> metadata_endpoint_;
  std::optional<MetadataClient> metadata_;
  std::optional<Result<Profile>> profile_;
  std::string credential_source_;
};

}  // namespace bm::config::ssm
