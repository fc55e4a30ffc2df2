// The body of the configuration report sent to the hosted API: one element per option with its
// shown value, its source and its sensitive mark. Pure function; any thread.
#pragma once

#include <nlohmann/json.hpp>

#include "config/config.h"

namespace bm::config {

// {"<option>": {"value": text or null, "source": text, "sensitive": true}, ...}: "source" is left
// out when empty, "sensitive" when false; a sensitive option has a null value; an option whose
// name begins with "secret-" and whose value is not empty reports the value "secret".
nlohmann::ordered_json reportElems(const CurrentOptions& options);

}  // namespace bm::config
