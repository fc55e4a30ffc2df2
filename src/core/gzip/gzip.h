// gzip of a byte string in memory, at zlib's default level: the API client's request bodies and
// the runtime profiles. Any thread; allocates the whole output (O(n)). Depends on nothing of ours,
// so the concurrency kit's profiler may use it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace bm::gzip {

// The gzip stream of `data`; empty when zlib cannot start or finish the compression.
std::optional<std::string> compress(std::string_view data);

}  // namespace bm::gzip
