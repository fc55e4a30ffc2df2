#include "config/value.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include "core/base/panic.h"
#include "core/text/duration.h"
#include "core/text/strconv.h"

namespace bm::config {

namespace {

constexpr const char* kParseError = "parse error";

}  // namespace

std::string formatFloatShortest(double v) {
  if (std::isnan(v)) {
    return "NaN";
  }
  if (std::isinf(v)) {
    return v > 0 ? "+Inf" : "-Inf";
  }
  std::string out;
  if (std::signbit(v)) {
    out += '-';
    v = -v;
  }
  if (v == 0) {
    out += '0';
    return out;
  }
  // The shortest round-trip digits, as "d.ddde+XX".
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') {
      digits += c;
    }
  }
  int exp = 0;
  std::string_view ex = sci.substr(e + 1);
  bool neg_exp = !ex.empty() && ex[0] == '-';
  if (!ex.empty() && (ex[0] == '-' || ex[0] == '+')) {
    ex.remove_prefix(1);
  }
  std::from_chars(ex.data(), ex.data() + ex.size(), exp);
  if (neg_exp) {
    exp = -exp;
  }
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int a = exp < 0 ? -exp : exp;
    if (a < 10) {
      out += '0';
    }
    out += std::to_string(a);
    return out;
  }
  // Plain decimal: the decimal point sits after exp+1 digits.
  int dp = exp + 1;
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-dp), '0');
    out += digits;
  } else if (static_cast<size_t>(dp) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(dp) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(dp));
    out += '.';
    out.append(digits, static_cast<size_t>(dp));
  }
  return out;
}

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
