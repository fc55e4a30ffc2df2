// The shared AWS files (~/.aws/credentials and ~/.aws/config) as AWS tools read them: INI
// sections, `key = value` (or `key: value`) lines with blanks trimmed and key names in lower case,
// comment lines starting with '#' or ';', and indented lines after a key that belong to a nested
// block (skipped). Lines that are none of these are skipped too.
//
// Pure functions; any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace bm::config::ssm {

using SharedSection = std::map<std::string, std::string>;
// Section name (as written between the brackets, trimmed) to its keys. A section written twice
// merges, later keys winning.
using SharedFile = std::map<std::string, SharedSection>;

SharedFile parseSharedFile(std::string_view content);

}  // namespace bm::config::ssm
