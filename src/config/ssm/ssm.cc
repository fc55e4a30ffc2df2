#include "config/ssm/ssm.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "config/ssm/answer.h"
#include "config/ssm/sigv4.h"
#include "core/text/ascii.h"
#include "core/text/quote.h"
#include "log/log.h"
#include "xnet/envproxy.h"
#include "xnet/http/http.h"

namespace bm::config::ssm {

namespace {

constexpr char kTarget[] = "AmazonSSM.GetParametersByPath";
constexpr char kContentType[] = "application/x-amz-json-1.1";
constexpr char kErrorPrefix[] = "ssm GetParametersByPath: ";

bool retriedCode(std::string_view code) {
  static constexpr std::string_view kCodes[] = {
      "Throttling",
      "ThrottlingException",
      "ThrottledException",
      "RequestThrottledException",
      "TooManyRequestsException",
      "ProvisionedThroughputExceededException",
      "TransactionInProgressException",
      "RequestLimitExceeded",
      "BandwidthLimitExceeded",
      "LimitExceededException",
      "RequestThrottled",
      "SlowDown",
      "PriorRequestNotComplete",
      "EC2ThrottledException",
      "RequestTimeout",
      "RequestTimeoutException",
  };
  return std::find(std::begin(kCodes), std::end(kCodes), code) != std::end(kCodes);
}

bool retriedStatus(int status) {
  return status == 500 || status == 502 || status == 503 || status == 504;
}

Result<xnet::URL> endpointURL(const std::string& var, const std::string& text) {
  auto u = xnet::parseURL(text);
  if (!u) {
    return Err(fmt::format("invalid {}: {}", var, u.error()));
  }
  if ((u->scheme != "http" && u->scheme != "https") || u->host.empty()) {
    return Err(
        fmt::format("invalid {}: {} is not an http or https URL", var, text::Q(u->redacted())));
  }
  return u;
}

// The Host header the transport writes for `u`: the port only when it is not the scheme's.
std::string hostHeader(const xnet::URL& u) {
  std::string host = u.host;
  std::string def = u.scheme == "https" ? ":443" : ":80";
  if (host.size() > def.size() && host.compare(host.size() - def.size(), def.size(), def) == 0) {
    host.resize(host.size() - def.size());
  } else if (!host.empty() && host.back() == ':') {
    host.pop_back();
  }
  return host;
}

double defaultRandom() {
  static thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

}  // namespace

Result<Settings> readSettings(const xnet::Environ& env) {
  Settings s;
  for (const char* var : {"AWS_ENDPOINT_URL_SSM", "AWS_ENDPOINT_URL"}) {
    std::string v = xnet::getenvFrom(env, var);
    if (v.empty()) {
      continue;
    }
    auto u = endpointURL(var, v);
    if (!u) {
      return Err(u.error());
    }
    s.endpoint = *u;
    break;
  }
  if (std::string path = xnet::getenvFrom(env, "AWS_CA_BUNDLE"); !path.empty()) {
    auto content = readSmallFile(path, 16 << 20);
    if (!content) {
      return Err("AWS_CA_BUNDLE: " + content.error().text());
    }
    std::string pem = std::move(*content);
    if (pem.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
      return Err(fmt::format("AWS_CA_BUNDLE: no certificate in {}", path));
    }
    s.ca_bundle_pem = std::move(pem);
  }
  if (!text::equalFoldAscii(xnet::getenvFrom(env, "AWS_EC2_METADATA_DISABLED"), "true")) {
    std::string v = xnet::getenvFrom(env, "AWS_EC2_METADATA_SERVICE_ENDPOINT");
    auto u = endpointURL("AWS_EC2_METADATA_SERVICE_ENDPOINT",
                         v.empty() ? std::string("http://169.254.169.254/") : v);
    if (!u) {
      return Err(u.error());
    }
    s.metadata_endpoint = *u;
  }
  return s;
}

std::string regionalEndpoint(std::string_view region) {
  std::string suffix = region.rfind("cn-", 0) == 0 ? ".amazonaws.com.cn" : ".amazonaws.com";
  return "https://ssm." + std::string(region) + suffix + "/";
}

Client::Client(Options options, Settings settings)
    : options_(std::move(options)),
      settings_(std::move(settings)),
      chain_(options_.env, settings_.metadata_endpoint) {
  if (options_.clock == nullptr) {
    options_.clock = &systemClock();
  }
  if (!options_.sleep) {
    options_.sleep = [](Duration d) { std::this_thread::sleep_for(d); };
  }
  if (!options_.random) {
    options_.random = defaultRandom;
  }
}

Result<std::unique_ptr<Client>> Client::make(Options options) {
  auto settings = readSettings(options.env);
  if (!settings) {
    return Err("failed to create ssm client: " + settings.error().text());
  }
  return std::unique_ptr<Client>(new Client(std::move(options), std::move(*settings)));
}

Status Client::resolve() {
  if (resolved_) {
    return Ok();
  }
  auto region = chain_.region();
  if (!region) {
    return Err(region.error());
  }
  auto creds = chain_.credentials();
  if (!creds) {
    return Err(creds.error());
  }
  log::Debugf("ssm: credentials from {}", chain_.credentialSource());
  if (settings_.endpoint) {
    endpoint_ = *settings_.endpoint;
  } else {
    auto u = xnet::parseURL(regionalEndpoint(*region));
    if (!u) {
      return Err("ssm: " + u.error().text());
    }
    endpoint_ = *u;
  }
  endpoint_.path = "/";
  endpoint_.raw_path.clear();
  endpoint_.raw_query.clear();
  endpoint_.force_query = false;
  endpoint_.fragment.clear();
  host_ = hostHeader(endpoint_);
  log::Debugf("ssm: endpoint {}", endpoint_.redacted());

  xnet::http::TransportSettings ts;
  ts.dial_timeout = 30 * kSecond;
  ts.tls_handshake_timeout = 15 * kSecond;
  ts.response_header_timeout = 30 * kSecond;
  if (settings_.ca_bundle_pem) {
    ts.roots = xnet::http::Roots::kPem;
    ts.roots_pem = *settings_.ca_bundle_pem;
  }
  auto rule = std::make_shared<xnet::EnvProxyRule>(xnet::EnvProxyRule::fromEnviron(options_.env));
  ts.proxy = [rule](const xnet::URL& u) { return rule->proxyFor(u); };
  transport_ = xnet::http::makeTransport(std::move(ts));

  region_ = std::move(*region);
  creds_ = std::move(*creds);
  resolved_ = true;
  return Ok();
}

Result<std::optional<GetParametersByPathOutput>> Client::GetParametersByPath(
    const GetParametersByPathInput& in) {
  if (auto st = resolve(); !st) {
    return Err(st.error());
  }
  nlohmann::ordered_json doc;
  doc["Path"] = in.Path;
  doc["Recursive"] = in.Recursive;
  doc["WithDecryption"] = in.WithDecryption;
  if (!in.NextToken.empty()) {
    doc["NextToken"] = in.NextToken;
  }
  std::string body = doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  xnet::http::Client http(transport_, 60 * kSecond);

  std::string last_error;
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    if (attempt > 1) {
      double cap = std::min(std::ldexp(1.0, attempt - 2), 20.0);
      double wait = std::min(options_.random() * cap, 20.0);
      options_.sleep(std::chrono::duration_cast<Duration>(std::chrono::duration<double>(wait)));
    }
    std::string date = amzDate(options_.clock->now());
    std::vector<SignedHeader> signed_headers = {
        {"Content-Type", kContentType},
        {"Host", host_},
        {"X-Amz-Date", date},
        {"X-Amz-Target", kTarget},
    };
    if (!creds_.session_token.empty()) {
      signed_headers.push_back({"X-Amz-Security-Token", creds_.session_token});
    }
    xnet::http::Request req;
    req.method = "POST";
    req.url = endpoint_;
    req.body = body;
    req.body_limit = kMaxAnswer;
    req.headers = {
        {"Content-Type", kContentType},
        {"X-Amz-Target", kTarget},
        {"X-Amz-Date", date},
        {"User-Agent", kUserAgent},
    };
    if (!creds_.session_token.empty()) {
      req.headers.push_back({"X-Amz-Security-Token", creds_.session_token});
    }
    req.headers.push_back(
        {"Authorization", authorizationV4(creds_, region_, "ssm", date, signed_headers, body)});

    auto resp = http.Do(std::move(req));
    if (!resp) {
      last_error = kErrorPrefix + resp.error().text();
      log::Debugf("ssm: GetParametersByPath {} attempt {}: {}", in.Path, attempt, last_error);
      continue;  // nothing arrived: a transport failure is always worth another attempt
    }
    if (resp->truncated()) {
      return Err(fmt::format("{}invalid answer: more than {} bytes", kErrorPrefix, kMaxAnswer));
    }
    if (resp->status_code == 200) {
      if (resp->body.empty()) {
        return std::optional<GetParametersByPathOutput>();
      }
      auto page = decodePage(resp->body);
      if (!page) {
        return Err(kErrorPrefix + std::string("invalid answer: ") + page.error().text());
      }
      log::Debugf("ssm: GetParametersByPath {}: {} parameters{}", in.Path, page->Parameters.size(),
                  page->NextToken.empty() ? "" : ", more to come");
      return std::optional<GetParametersByPathOutput>(std::move(*page));
    }
    ServiceError se = decodeServiceError(resp->body);
    std::string code = se.code.empty() ? std::to_string(resp->status_code) : se.code;
    std::string message = se.message;
    if (message.empty()) {
      size_t sp = resp->status.find(' ');
      message = sp == std::string::npos ? resp->status : resp->status.substr(sp + 1);
    }
    last_error = fmt::format("{}{}: {} (status {}, request id {})", kErrorPrefix, code, message,
                             resp->status_code, resp->header("x-amzn-RequestId"));
    if (!retriedCode(se.code) && !retriedStatus(resp->status_code)) {
      return Err(last_error);
    }
    log::Debugf("ssm: GetParametersByPath {} attempt {}: {}", in.Path, attempt, last_error);
  }
  return Err(last_error);
}

ParameterStoreFactory factory(Options options) {
  return [options = std::move(options)]() -> Result<std::unique_ptr<ParameterStore>> {
    auto c = Client::make(options);
    if (!c) {
      return Err(c.error());
    }
    return std::unique_ptr<ParameterStore>(std::move(*c));
  };
}

}  // namespace bm::config::ssm
