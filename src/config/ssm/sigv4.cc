#include "config/ssm/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstdio>

#include "core/text/ascii.h"

namespace bm::config::ssm {

namespace {

std::string hex(const unsigned char* data, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 0xf];
  }
  return out;
}

// Trims the blanks around a header value and collapses the runs inside it to one space.
std::string canonicalValue(std::string_view v) {
  std::string out;
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) {
      out += ' ';
    }
    blank = false;
    out += c;
  }
  return out;
}

}  // namespace

std::string sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) {
    return {};
  }
  return hex(md, len);
}

std::string hmacSha256(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len) == nullptr) {
    return {};
  }
  return {reinterpret_cast<const char*>(md), len};
}

std::string amzDate(Time t) {
  auto secs = static_cast<time_t>(t.unixSeconds());
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string authorizationV4(const Credentials& creds, std::string_view region,
                            std::string_view service, std::string_view amzdate,
                            const std::vector<SignedHeader>& headers, std::string_view body) {
  std::vector<std::pair<std::string, std::string>> canon;
  canon.reserve(headers.size());
  for (const auto& h : headers) {
    canon.emplace_back(text::toLowerAscii(h.name), canonicalValue(h.value));
  }
  std::sort(canon.begin(), canon.end());
  std::string names;
  std::string request = "POST\n/\n\n";
  for (const auto& [name, value] : canon) {
    request.append(name).append(":").append(value).append("\n");
    if (!names.empty()) {
      names += ';';
    }
    names += name;
  }
  request += "\n" + names + "\n" + sha256Hex(body);

  std::string date(amzdate.substr(0, 8));
  std::string scope =
      date + "/" + std::string(region) + "/" + std::string(service) + "/aws4_request";
  std::string to_sign =
      "AWS4-HMAC-SHA256\n" + std::string(amzdate) + "\n" + scope + "\n" + sha256Hex(request);

  std::string key = hmacSha256("AWS4" + creds.secret_access_key, date);
  key = hmacSha256(key, region);
  key = hmacSha256(key, service);
  key = hmacSha256(key, "aws4_request");
  std::string mac = hmacSha256(key, to_sign);
  std::string signature = hex(reinterpret_cast<const unsigned char*>(mac.data()), mac.size());
  return "AWS4-HMAC-SHA256 Credential=" + creds.access_key_id + "/" + scope +
         ", SignedHeaders=" + names + ", Signature=" + signature;
}

}  // namespace bm::config::ssm
