// The value kinds of the option set. A value takes a text from a source (answering an error when
// the text is not accepted) and answers its current text; the text answered at registration is the
// option's default. The typed kinds wrap a caller's variable, which they read and write directly:
// the variable must outlive the option set. Texts follow Go's flag package: integers accept
// 0x/0o/0b prefixes and '_' separators, floats answer their shortest text ("1e+06"), durations
// answer "1h0m0s". Not thread-safe: options are set on the main flow of control before the tasks
// that read them start.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/base/time.h"

namespace bm::config {

// One option's value object.
class Value {
 public:
  Value() = default;
  Value(const Value&) = default;
  Value& operator=(const Value&) = default;
  virtual ~Value() = default;

  // Takes a text from a source; the error text is what the parser reports after "invalid value".
  virtual Status set(std::string_view text) = 0;
  // The current text.
  virtual std::string text() const = 0;
  // True for an on/off option: the command line sets it without a following argument.
  virtual bool isBoolFlag() const { return false; }
};

// Go's strconv.FormatFloat(v, 'g', -1, 64), also Go's %v of a float64: the shortest text that
// reads back to `v`, in exponent form when the decimal exponent is below -4 or at least 6
// ("1e+06", "1e-05", "123456", "0.0001"); "+Inf", "-Inf", "NaN".
std::string formatFloatShortest(double v);

class BoolValue final : public Value {
 public:
  explicit BoolValue(bool* p) : p_(p) {}
  Status set(std::string_view text) override;
  std::string text() const override { return *p_ ? "true" : "false"; }
  bool isBoolFlag() const override { return true; }

 private:
  bool* p_;
};

class Int64Value final : public Value {
 public:
  explicit Int64Value(int64_t* p) : p_(p) {}
  Status set(std::string_view text) override;
  std::string text() const override;

 private:
  int64_t* p_;
};

class Uint64Value final : public Value {
 public:
  explicit Uint64Value(uint64_t* p) : p_(p) {}
  Status set(std::string_view text) override;
  std::string text() const override;

 private:
  uint64_t* p_;
};

class Float64Value final : public Value {
 public:
  explicit Float64Value(double* p) : p_(p) {}
  Status set(std::string_view text) override;
  std::string text() const override { return formatFloatShortest(*p_); }

 private:
  double* p_;
};

class DurationValue final : public Value {
 public:
  explicit DurationValue(Duration* p) : p_(p) {}
  Status set(std::string_view text) override;
  std::string text() const override;

 private:
  Duration* p_;
};

class StringValue final : public Value {
 public:
  explicit StringValue(std::string* p) : p_(p) {}
  Status set(std::string_view text) override {
    p_->assign(text);
    return Ok();
  }
  std::string text() const override { return *p_; }

 private:
  std::string* p_;
};

// One name out of a fixed table of names, each mapped to an integer.
class StringChoose final : public Value {
 public:
  StringChoose() = default;
  Status set(std::string_view text) override;
  std::string text() const override { return choice_; }
  // The integer of the current choice.
  int64_t Int() const;
  const std::map<std::string, int64_t>& options() const { return options_; }

 private:
  friend StringChoose NewStringChoose(std::string_view, const std::vector<std::string>&);
  friend StringChoose NewStringChooseMap(std::map<std::string, int64_t>, std::string_view);
  std::map<std::string, int64_t> options_;
  std::string choice_;
};

// The default and every allowed name map to 0; the default is chosen.
StringChoose NewStringChoose(std::string_view def, const std::vector<std::string>& allowed);
// A complete table and its default; throws bm::Panic when the default is not in the table.
StringChoose NewStringChooseMap(std::map<std::string, int64_t> options, std::string_view def);

// A comma-separated list; setting replaces the whole list, empty pieces are dropped and nothing is
// trimmed.
class StringSlice final : public Value {
 public:
  StringSlice() = default;
  explicit StringSlice(std::vector<std::string> items) : items_(std::move(items)) {}
  Status set(std::string_view text) override;
  std::string text() const override;
  const std::vector<std::string>& items() const { return items_; }

 private:
  std::vector<std::string> items_;
};

// The program's version: a text that is its own text.
class Version final : public Value {
 public:
  Version() = default;
  explicit Version(std::string v) : v_(std::move(v)) {}
  Status set(std::string_view text) override {
    v_.assign(text);
    return Ok();
  }
  std::string text() const override { return v_; }

 private:
  std::string v_;
};

}  // namespace bm::config
