/*
 * Builds the message texts of errors and throws them as the library's one exception class.
 */
#include "platform/Exception.h"

namespace sfs {

void RaiseError(std::string_view Where, std::string_view Problem) {
  std::string Text(Where);
  Text += " - ";
  Text += Problem;
  throw Exception(std::move(Text));
}

void RaiseError(std::string_view Where, std::string_view Problem, int64_t N) {
  std::string Text(Where);
  Text += " - ";
  Text += Problem;
  Text += std::to_string(N);
  throw Exception(std::move(Text));
}

void RaiseText(std::string Text) { throw Exception(std::move(Text)); }

std::string QuotedText(std::string_view Text) {
  std::string Result = "\"";
  for (char C : Text) {
    // The text say "hi" comes out as "say ""hi""", so the closing quote stays recognisable.
    if (C == '"') Result += '"';
    Result += C;
  }
  Result += '"';
  return Result;
}

}  // namespace sfs
