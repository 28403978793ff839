/*
 * Translates command-line text into method numbers and byte counts, and method numbers back into
 * names. One table serves parsing, naming and the help list, so an entry added there reaches all
 * three.
 */
#include "tools/sfs/Methods.h"

#include <array>
#include <cctype>
#include <limits>

namespace sfs::cli {

namespace {

struct TMethodName {
  std::string_view Name;
  uint8_t Method;
};

// The numbers are the stored method bytes; the order is the one help shows.
constexpr std::array<TMethodName, 10> kMethodNames{{
    {"none", 0},
    {"zlib-fast", 1},
    {"zlib", 2},
    {"zlib-best", 5},
    {"ppm-fast", 6},
    {"ppm", 3},
    {"ppm-best", 4},
    {"bzip2-fast", 7},
    {"bzip2", 8},
    {"bzip2-best", 9},
}};

}  // namespace

std::optional<uint8_t> ParseMethod(std::string_view Text) {
  for (const auto& M : kMethodNames)
    if (M.Name == Text) return M.Method;
  // Exactly one digit is accepted, so "10" and "02" are refused.
  if (Text.size() == 1 && Text[0] >= '0' && Text[0] <= '9') return static_cast<uint8_t>(Text[0] - '0');
  return std::nullopt;
}

std::string MethodName(uint8_t Method) {
  for (const auto& M : kMethodNames)
    if (M.Method == Method) return std::string(M.Name);
  return "method " + std::to_string(Method);
}

std::string MethodChoices() {
  std::string Out;
  for (const auto& M : kMethodNames) {
    if (!Out.empty()) Out += '|';
    Out += M.Name;
  }
  return Out;
}

std::optional<int64_t> ParseSize(std::string_view Text) {
  size_t I = 0;
  int64_t Value = 0;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  while (I < Text.size() && Text[I] >= '0' && Text[I] <= '9') {
    const int Digit = Text[I] - '0';
    // Tests before multiplying, because signed overflow is undefined. With Value
    // 922337203685477580, a digit 7 just reaches the maximum and an 8 is refused.
    if (Value > (kMax - Digit) / 10) return std::nullopt;
    Value = Value * 10 + Digit;
    ++I;
  }
  if (I == 0) return std::nullopt;
  std::string Suffix;
  for (; I < Text.size(); ++I) Suffix += static_cast<char>(std::tolower(static_cast<unsigned char>(Text[I])));
  int Shift = 0;
  if (!Suffix.empty()) {
    static constexpr std::string_view kUnits = "kmgt";
    const size_t Unit = kUnits.find(Suffix[0]);
    // A bare "b" is no unit, so "512b" is refused while "512kb" passes.
    if (Unit == std::string_view::npos) return std::nullopt;
    const std::string_view Rest = std::string_view(Suffix).substr(1);
    if (!Rest.empty() && Rest != "b" && Rest != "ib") return std::nullopt;
    // For "4MiB" the unit index is 1, the shift 20 and the result 4194304.
    Shift = 10 * static_cast<int>(Unit + 1);
  }
  // Shifting the limit down avoids overflow: for T it is 8388607, so "8388608T" is refused.
  if (Shift > 0 && Value > (kMax >> Shift)) return std::nullopt;
  return Value << Shift;
}

}  // namespace sfs::cli
