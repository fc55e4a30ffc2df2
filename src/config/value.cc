#include "config/value.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include "core/base/panic.h"
#include "core/text/duration.h"
#include "core/text/float.h"
#include "core/text/strconv.h"

namespace bm::config {

namespace {

constexpr const char* kParseError = "parse error";

}  // namespace

std::string formatFloatShortest(double v) { return text::FormatFloatV(v); }

Status BoolValue::set(std::string_view text) {
  auto v = text::ParseBool(text);
  if (!v) {
    return Err(kParseError);
  }
  *p_ = *v;
  return Ok();
}

Status Int64Value::set(std::string_view text) {
  auto v = text::ParseInt(text, 0, 64);
  if (!v) {
    return Err(text::flagNumErrorText(v.error()));
  }
  *p_ = *v;
  return Ok();
}

std::string Int64Value::text() const { return text::Itoa(*p_); }

Status Uint64Value::set(std::string_view text) {
  auto v = text::ParseUint(text, 0, 64);
  if (!v) {
    return Err(text::flagNumErrorText(v.error()));
  }
  *p_ = *v;
  return Ok();
}

std::string Uint64Value::text() const { return text::FormatUint(*p_, 10); }

Status Float64Value::set(std::string_view text) {
  auto v = text::ParseFloat(text, 64);
  if (!v) {
    return Err(text::flagNumErrorText(v.error()));
  }
  *p_ = *v;
  return Ok();
}

Status DurationValue::set(std::string_view text) {
  auto v = text::ParseDuration(text);
  if (!v) {
    return Err(kParseError);
  }
  *p_ = *v;
  return Ok();
}

std::string DurationValue::text() const { return text::FormatDuration(*p_); }

Status StringChoose::set(std::string_view text) {
  auto it = options_.find(std::string(text));
  if (it == options_.end()) {
    return Err("value not allowed");
  }
  choice_ = it->first;
  return Ok();
}

int64_t StringChoose::Int() const {
  auto it = options_.find(choice_);
  return it == options_.end() ? 0 : it->second;
}

StringChoose NewStringChoose(std::string_view def, const std::vector<std::string>& allowed) {
  StringChoose c;
  c.options_.emplace(std::string(def), 0);
  for (const auto& a : allowed) {
    c.options_.emplace(a, 0);
  }
  c.choice_ = std::string(def);
  return c;
}

StringChoose NewStringChooseMap(std::map<std::string, int64_t> options, std::string_view def) {
  if (options.find(std::string(def)) == options.end()) {
    throw Panic("Invalid StringChoose map default option [" + std::string(def) + "]");
  }
  StringChoose c;
  c.options_ = std::move(options);
  c.choice_ = std::string(def);
  return c;
}

Status StringSlice::set(std::string_view text) {
  std::vector<std::string> items;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) {
      comma = text.size();
    }
    if (comma > start) {
      items.emplace_back(text.substr(start, comma - start));
    }
    start = comma + 1;
  }
  if (items.empty()) {
    return Err("empty list");
  }
  items_ = std::move(items);
  return Ok();
}

std::string StringSlice::text() const {
  std::string out;
  for (size_t i = 0; i < items_.size(); ++i) {
    if (i > 0) {
      out += ',';
    }
    out += items_[i];
  }
  return out;
}

}  // namespace bm::config
