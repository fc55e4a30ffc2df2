#include "config/ssm/credentials.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "config/ssm/answer.h"
#include "core/text/ascii.h"
#include "core/text/errno.h"
#include "core/text/quote.h"
#include "log/log.h"
#include "xnet/http/http.h"

namespace bm::config::ssm {

namespace {

constexpr size_t kMaxSharedFile = 4 << 20;
constexpr size_t kMaxMetadataAnswer = 64 << 10;
constexpr Duration kMetadataTimeout = kSecond;

// Keys of a profile that need a credential provider this client does not build.
bool unsupportedKey(const std::string& key) {
  static constexpr const char* kKeys[] = {"role_arn", "source_profile", "credential_process",
                                          "web_identity_token_file", "credential_source"};
  for (const char* k : kKeys) {
    if (key == k) {
      return true;
    }
  }
  return key.rfind("sso_", 0) == 0;
}

// The whole file, or nothing when it does not exist or cannot be read (a debug line says why).
std::optional<std::string> readFile(const std::string& path) {
  auto content = readSmallFile(path, kMaxSharedFile);
  if (!content) {
    if (errno != ENOENT) {
      log::Debugf("ssm: skipping {}", content.error());
    }
    return std::nullopt;
  }
  return *content;
}

std::string expandHome(const std::string& path, const xnet::Environ& env) {
  if (path == "~" || path.rfind("~/", 0) == 0) {
    return xnet::getenvFrom(env, "HOME") + path.substr(1);
  }
  return path;
}

// The file a variable names, else $HOME/.aws/<name>; empty when neither is known.
std::string sharedPath(const xnet::Environ& env, const char* var, const char* name) {
  std::string p = xnet::getenvFrom(env, var);
  if (!p.empty()) {
    return expandHome(p, env);
  }
  std::string home = xnet::getenvFrom(env, "HOME");
  if (home.empty()) {
    return {};
  }
  return home + "/.aws/" + name;
}

std::optional<Credentials> keysOf(const SharedSection& s) {
  auto id = s.find("aws_access_key_id");
  auto secret = s.find("aws_secret_access_key");
  if (id == s.end() || secret == s.end() || id->second.empty() || secret->second.empty()) {
    return std::nullopt;
  }
  Credentials c{id->second, secret->second, ""};
  if (auto t = s.find("aws_session_token"); t != s.end()) {
    c.session_token = t->second;
  }
  return c;
}

}  // namespace

Result<std::string> readSmallFile(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return Err(text::PathError("open", path, errno));
  }
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      int err = errno;
      ::close(fd);
      errno = err;
      return Err(text::PathError("read", path, err));
    }
    if (n == 0) {
      break;
    }
    if (out.size() + static_cast<size_t>(n) > limit) {
      ::close(fd);
      errno = EFBIG;
      return Err(fmt::format("read {}: larger than {} bytes", path, limit));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

bool validRegion(std::string_view region) {
  if (region.empty() || region.size() > 63) {
    return false;
  }
  for (char c : region) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
      return false;
    }
  }
  return true;
}

MetadataClient::MetadataClient(xnet::URL endpoint) : endpoint_(std::move(endpoint)) {}

bool MetadataClient::ensureToken() {
  if (token_tried_) {
    return token_.has_value();
  }
  token_tried_ = true;
  xnet::http::Request req;
  req.method = "PUT";
  req.url = endpoint_;
  req.url.path = "/latest/api/token";
  req.url.raw_path.clear();
  req.url.raw_query.clear();
  req.headers = {{"X-aws-ec2-metadata-token-ttl-seconds", "21600"}};
  req.body_limit = kMaxMetadataAnswer;
  xnet::http::TransportSettings ts;
  ts.dial_timeout = kMetadataTimeout;
  ts.response_header_timeout = kMetadataTimeout;
  ts.tls_handshake_timeout = kMetadataTimeout;
  ts.proxy = nullptr;  // a proxy would answer with its own host's credentials
  ts.log_cancellations = false;
  client_transport_ = xnet::http::makeTransport(std::move(ts));
  auto resp = xnet::http::Client(client_transport_, kMetadataTimeout).Do(req);
  if (!resp) {
    log::Debugf("ssm: instance metadata: {}", resp.error());
    return false;
  }
  if (resp->status_code != 200 || resp->body.empty() || resp->truncated()) {
    log::Debugf("ssm: instance metadata refused a token (status {})", resp->status_code);
    return false;
  }
  token_ = resp->body;
  return true;
}

std::optional<std::string> MetadataClient::get(const std::string& path) {
  if (!ensureToken()) {
    return std::nullopt;
  }
  xnet::http::Request req;
  req.method = "GET";
  req.url = endpoint_;
  req.url.path = path;
  req.url.raw_path.clear();
  req.url.raw_query.clear();
  req.headers = {{"X-aws-ec2-metadata-token", *token_}};
  req.body_limit = kMaxMetadataAnswer;
  auto resp = xnet::http::Client(client_transport_, kMetadataTimeout).Do(req);
  if (!resp) {
    log::Debugf("ssm: instance metadata: {}", resp.error());
    return std::nullopt;
  }
  if (resp->status_code != 200 || resp->truncated()) {
    log::Debugf("ssm: instance metadata {}: status {}", path, resp->status_code);
    return std::nullopt;
  }
  return resp->body;
}

std::optional<Credentials> MetadataClient::credentials() {
  const std::string base = "/latest/meta-data/iam/security-credentials/";
  auto roles = get(base);
  if (!roles) {
    return std::nullopt;
  }
  std::string role = roles->substr(0, roles->find('\n'));
  while (!role.empty() && (role.back() == '\r' || role.back() == ' ')) {
    role.pop_back();
  }
  // The role becomes a path segment: one that could leave the credentials' directory is refused.
  if (role.empty() || role.find('/') != std::string::npos || role == "." || role == ".." ||
      role.find('?') != std::string::npos || role.find('#') != std::string::npos) {
    log::Debugf("ssm: instance metadata names no usable role");
    return std::nullopt;
  }
  auto body = get(base + role);
  if (!body) {
    return std::nullopt;
  }
  auto creds = decodeImdsCredentials(*body);
  if (!creds) {
    log::Debugf("ssm: instance metadata credentials: {}", creds.error());
    return std::nullopt;
  }
  return *creds;
}

std::optional<std::string> MetadataClient::region() {
  auto body = get("/latest/meta-data/placement/region");
  if (!body) {
    return std::nullopt;
  }
  return *body;
}

Chain::Chain(xnet::Environ env, std::optional<xnet::URL> metadata_endpoint)
    : env_(std::move(env)), metadata_endpoint_(std::move(metadata_endpoint)) {}

MetadataClient* Chain::metadata() {
  if (!metadata_endpoint_) {
    return nullptr;
  }
  if (!metadata_) {
    metadata_.emplace(*metadata_endpoint_);
  }
  return &*metadata_;
}

Result<const Chain::Profile*> Chain::profile() {
  if (!profile_) {
    profile_ = [&]() -> Result<Profile> {
      Profile p;
      p.name = xnet::getenvFrom(env_, "AWS_PROFILE");
      if (p.name.empty()) {
        p.name = xnet::getenvFrom(env_, "AWS_DEFAULT_PROFILE");
      }
      bool named = !p.name.empty();
      if (!named) {
        p.name = "default";
      }
      std::string cred_path = sharedPath(env_, "AWS_SHARED_CREDENTIALS_FILE", "credentials");
      if (auto content = cred_path.empty() ? std::nullopt : readFile(cred_path)) {
        auto file = parseSharedFile(*content);
        if (auto it = file.find(p.name); it != file.end()) {
          p.credentials = it->second;
        }
      }
      std::string config_path = sharedPath(env_, "AWS_CONFIG_FILE", "config");
      if (auto content = config_path.empty() ? std::nullopt : readFile(config_path)) {
        auto file = parseSharedFile(*content);
        auto it = file.find("profile " + p.name);
        if (it == file.end() && p.name == "default") {
          it = file.find("default");
        }
        if (it != file.end()) {
          p.config = it->second;
        }
      }
      if (named && !p.credentials && !p.config) {
        return Err(fmt::format("ssm: AWS profile {} not found", text::Q(p.name)));
      }
      for (const auto* section : {&p.credentials, &p.config}) {
        if (!*section) {
          continue;
        }
        for (const auto& [key, value] : **section) {
          if (unsupportedKey(key)) {
            return Err(fmt::format("ssm: AWS profile {} uses {}, which is not supported",
                                   text::Q(p.name), key));
          }
        }
      }
      return p;
    }();
  }
  if (!*profile_) {
    return Err(profile_->error());
  }
  return &**profile_;
}

Result<Credentials> Chain::credentials() {
  std::string id = xnet::getenvFrom(env_, "AWS_ACCESS_KEY_ID");
  std::string secret = xnet::getenvFrom(env_, "AWS_SECRET_ACCESS_KEY");
  if (!id.empty() && !secret.empty()) {
    credential_source_ = "environment";
    return Credentials{id, secret, xnet::getenvFrom(env_, "AWS_SESSION_TOKEN")};
  }
  auto p = profile();
  if (!p) {
    return Err(p.error());
  }
  if ((*p)->credentials) {
    if (auto c = keysOf(*(*p)->credentials)) {
      credential_source_ = "shared credentials file";
      return *c;
    }
  }
  if ((*p)->config) {
    if (auto c = keysOf(*(*p)->config)) {
      credential_source_ = "shared config file";
      return *c;
    }
  }
  if (auto* m = metadata()) {
    if (auto c = m->credentials()) {
      credential_source_ = "instance metadata";
      return *c;
    }
  }
  return Err(kNoCredentials);
}

Result<std::string> Chain::region() {
  std::string region = xnet::getenvFrom(env_, "AWS_REGION");
  std::string from = "AWS_REGION";
  if (region.empty()) {
    region = xnet::getenvFrom(env_, "AWS_DEFAULT_REGION");
    from = "AWS_DEFAULT_REGION";
  }
  if (region.empty()) {
    auto p = profile();
    if (!p) {
      return Err(p.error());
    }
    if ((*p)->config) {
      if (auto it = (*p)->config->find("region"); it != (*p)->config->end()) {
        region = it->second;
        from = "shared config file";
      }
    }
  }
  if (region.empty()) {
    if (auto* m = metadata()) {
      if (auto r = m->region()) {
        region = *r;
        from = "instance metadata";
      }
    }
  }
  if (region.empty()) {
    return Err(kNoRegion);
  }
  if (!validRegion(region)) {
    return Err(fmt::format("ssm: invalid AWS region {}", text::Q(region)));
  }
  log::Debugf("ssm: region {} from {}", region, from);
  return region;
}

}  // namespace bm::config::ssm
