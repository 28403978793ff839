#pragma once
// Names of the compression methods on the command line, and size arguments.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sfs::cli {

// Files stored as they are.
inline constexpr uint8_t kMethodNone = 0;

// "none", "zlib-fast", ... or a number 0..9. Empty for anything else.
std::optional<uint8_t> ParseMethod(std::string_view Text);
// The name of a method number; "method N" for numbers without one.
std::string MethodName(uint8_t Method);
// Every accepted name, separated by "|", for help texts.
std::string MethodChoices();

// A byte count: digits with an optional binary suffix K, M, G or T (any
// case, optionally followed by "B" or "iB"). Empty on a malformed text or
// a value that does not fit in 63 bits.
std::optional<int64_t> ParseSize(std::string_view Text);

}  // namespace sfs::cli
