#pragma once
// The general exception class from which every error the library raises derives.

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace sfs {

class Exception : public std::exception {
 public:
  explicit Exception(std::string Message) : FMessage(std::move(Message)) {}
  const char* what() const noexcept override { return FMessage.c_str(); }
  const std::string& Message() const noexcept { return FMessage; }

 private:
  std::string FMessage;
};

// Raises Exception with "Where - Problem"; the texts are kept exactly as given.
[[noreturn]] void RaiseError(std::string_view Where, std::string_view Problem);
// Raises Exception with "Where - Problem" followed by N in decimal.
[[noreturn]] void RaiseError(std::string_view Where, std::string_view Problem, int64_t N);
// Raises Exception with the text as it stands.
[[noreturn]] void RaiseText(std::string Text);

// Puts Text between double quotes, doubling every double quote inside it.
std::string QuotedText(std::string_view Text);

}  // namespace sfs
