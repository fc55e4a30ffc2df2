// Random event identifiers: n bytes from the kernel's secure random source (getrandom(2)) as 2n
// lower-case hexadecimal characters. Any thread may call it.
#pragma once

#include <cstddef>
#include <string>

#include "core/base/result.h"

namespace bm::uuid {

// The 32-character id of 16 random bytes, or the 2n characters of n bytes. A failure of the
// random source is an error, never an id of zero bytes.
Result<std::string> Rand(size_t n = 16);

}  // namespace bm::uuid
