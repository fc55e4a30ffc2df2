// The content of a configuration file: one JSON object of option name to value, with every value
// turned into the text Go's %v gives it (strings as they are, numbers as float64 in their shortest
// form, arrays "[a b]", objects "map[k:v]" in key order, null "<nil>"). Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/result.h"

namespace bm::config {

// The members of the object in `content`, in file order (a repeated name keeps its last value).
// The text `null` is an empty object. Invalid UTF-8 in strings becomes U+FFFD; nesting deeper
// than 10000 levels, numbers outside float64 and anything but an object are errors.
Result<std::vector<std::pair<std::string, std::string>>> decodeConfigObject(
    std::string_view content);

// Go's %v of a decoded JSON value (a number float64 cannot hold gives the empty text).
std::string goValueText(const nlohmann::ordered_json& v);

}  // namespace bm::config
