// AWS Signature Version 4 for the parameter store's JSON calls: every request is a POST to "/"
// with an empty query, its chosen headers signed. SHA-256 and HMAC-SHA256 come from OpenSSL.
//
// Pure functions; any thread. The secret and the signature never leave the returned header value.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/base/time.h"

namespace bm::config::ssm {

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;  // empty for long-term keys
};

struct SignedHeader {
  std::string name;
  std::string value;
};

// Lower-case hex of SHA-256 of `data`.
std::string sha256Hex(std::string_view data);
// The raw 32 bytes of HMAC-SHA256.
std::string hmacSha256(std::string_view key, std::string_view data);

// The X-Amz-Date form of `t` in UTC: "20260102T030405Z".
std::string amzDate(Time t);

// The value of the Authorization header for a POST to "/" of `body`, signing `headers` (names in
// any case; values have their blanks trimmed and runs of blanks collapsed, as the service reads
// them) under `service` and `region` at `amzdate` (an amzDate text).
std::string authorizationV4(const Credentials& creds, std::string_view region,
                            std::string_view service, std::string_view amzdate,
                            const std::vector<SignedHeader>& headers, std::string_view body);

}  // namespace bm::config::ssm
