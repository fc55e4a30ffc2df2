#include "core/digest/digest.h"

#include <mutex>

#include "core/base/mutex.h"
#include "core/text/ascii.h"

namespace bm::digest {
namespace {

struct Settings {
  std::vector<std::string> prefixes;
  std::vector<std::string> stopwords;
  bm::Mutex tags_mu;
  std::optional<std::set<std::string>> denied;
  std::optional<std::set<std::string>> allowed;
};

Settings& settings() {
  static Settings* s = new Settings();  // never destroyed: readers may outlive static teardown
  return *s;
}

std::optional<std::set<std::string>> nonEmptyNames(const std::vector<std::string>& names) {
  std::set<std::string> out;
  for (const std::string& n : names) {
    if (!n.empty()) {
      out.insert(n);
    }
  }
  if (out.empty()) {
    return std::nullopt;
  }
  return out;
}

constexpr std::array<uint8_t, 256> buildByteTable() {
  std::array<uint8_t, 256> t{};
  for (int i = 0; i < 256; ++i) {
    const char c = static_cast<char>(i);
    if (text::isSpaceAscii(c)) {
      t[i] = ' ';
    } else {
      t[i] = static_cast<uint8_t>(text::toLowerAscii(c));
    }
  }
  return t;
}

constexpr std::array<uint8_t, 256> kByteTable = buildByteTable();

}  // namespace

void SetCollapsibleIdPrefix(const std::vector<std::string>& prefixes) {
  settings().prefixes = prefixes;
}
std::vector<std::string> GetCollapsibleIdPrefix() { return settings().prefixes; }

void SetStopwords(const std::vector<std::string>& words) { settings().stopwords = words; }
std::vector<std::string> GetStopwords() { return settings().stopwords; }

void SetDenylistedTags(const std::vector<std::string>& names) {
  auto set = nonEmptyNames(names);
  std::lock_guard lock(settings().tags_mu);
  settings().denied = std::move(set);
}

void SetAllowlistedTags(const std::vector<std::string>& names) {
  auto set = nonEmptyNames(names);
  std::lock_guard lock(settings().tags_mu);
  settings().allowed = std::move(set);
}

std::optional<std::set<std::string>> GetDenylistedTags() {
  std::lock_guard lock(settings().tags_mu);
  return settings().denied;
}

std::optional<std::set<std::string>> GetAllowlistedTags() {
  std::lock_guard lock(settings().tags_mu);
  return settings().allowed;
}

const std::array<uint8_t, 256>& ByteTable() { return kByteTable; }

Status delimitersFlag::Set(std::string_view value) {
  if (value.size() > 2) {
    return Err("too many delimiters provided");
  }
  value_.assign(value);
  value_.resize(2, ' ');
  return Ok();
}

}  // namespace bm::digest
