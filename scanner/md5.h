// MD5 message digest (RFC 1321), used only to derive short stable identifiers from names.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace qj {

std::array<std::uint8_t, 16> md5(std::string_view data);

// The digest as 32 lower-case hexadecimal digits, first byte first.
std::string md5Hex(std::string_view data);

}  // namespace qj
