// Identifiers: the first eight bytes of the MD5 digest of some bytes, read big-endian. The query
// identifier of a digest text is one, as are a few fixed identifiers of the agent. MD5 serves as
// a stable hash here, not for security.
//
// Pure functions with no state and no allocation; any thread may call them.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace bm::ident {

using Md5Sum = std::array<uint8_t, 16>;

// MD5 (RFC 1321) of the bytes. Inputs of up to 55 bytes (every usual digest text) take one block.
Md5Sum md5(std::span<const uint8_t> data);
Md5Sum md5(std::string_view data);

// The identifier of the text's bytes.
uint64_t IDFromString(std::string_view s);
// The identifier of the bytes; equal to IDFromString of the same bytes.
uint64_t IDFromBytes(std::span<const uint8_t> b);

}  // namespace bm::ident
