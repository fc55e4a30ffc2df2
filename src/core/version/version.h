// Version texts of three decimal numbers ("5.4.0"), each 0 to 9999, compared numerically through
// their zero-padded texts. Plain values; any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/base/result.h"

namespace bm::version {

class Version {
 public:
  // "0.0.0".
  Version() = default;

  // The text, "%d.%d.%d".
  const std::string& String() const { return text_; }

  // Takes the normalised form of `text` when New accepts it; otherwise keeps the old text and
  // answers New's error.
  Status Set(std::string_view text);

  // The three numbers zero-padded to `width` digits ("%04d.%04d.%04d"); a width below 1 means 4.
  std::string Padded(int width = 4) const;

  bool operator==(const Version& other) const { return text_ == other.text_; }

 private:
  friend Result<Version> New(std::string_view text);
  friend Result<Version> NewGeneric(std::string_view text);
  Version(unsigned major, unsigned minor, unsigned patch);

  unsigned parts_[3] = {0, 0, 0};
  std::string text_ = "0.0.0";
};

// Exactly three parts separated by '.', each a decimal number from 0 to 9999 ("03.010.2" gives
// "3.10.2"); else the error "invalid version string '<text>'".
Result<Version> New(std::string_view text);

// A release text with a suffix ("5.4.0-1045-aws" gives "5.4.0"): cut at the first character that is
// neither a digit nor '.', the first three parts count, missing ones are 0; a counted part that is
// no number from 0 to 9999 gives "invalid version string '<cut text>'".
Result<Version> NewGeneric(std::string_view text);

// 1 when a is greater, -1 when smaller, 0 when equal.
int Compare(const Version& a, const Version& b);

}  // namespace bm::version
