#pragma once
// Where passwords come from: never the command line's arguments, but a file
// named by --password-file, the environment variable SFS_PASSWORD, or a
// prompt without echo on the terminal.

#include <string>

namespace sfs::cli {

inline constexpr const char* kPasswordVariable = "SFS_PASSWORD";
// The new password of passwd, and the answer to its question.
inline constexpr const char* kNewPasswordVariable = "SFS_NEW_PASSWORD";
inline constexpr const char* kAnswerVariable = "SFS_ANSWER";
// A password file larger than this is refused (a password is at most 32 bytes).
inline constexpr size_t kMaxPasswordFileSize = 4096;

inline constexpr const char* kPasswordsDifferText = "the passwords differ";

class TPasswordSource {
 public:
  // PasswordFile empty: none given. Variable: the environment variable to
  // take it from when there is no file.
  explicit TPasswordSource(std::string PasswordFile, const char* Variable = kPasswordVariable);
  ~TPasswordSource();
  TPasswordSource(const TPasswordSource&) = delete;
  TPasswordSource& operator=(const TPasswordSource&) = delete;

  // The password given ahead: the first line of the password file (its line
  // end removed), else the variable (SFS_PASSWORD). False when neither is given. Raises
  // Exception when the file cannot be read or is too large.
  bool Given(std::string& Password);
  // Asks on the terminal without echo; false when there is no terminal or
  // the input ends.
  bool Prompt(const std::string& Caption, std::string& Password);
  // Asks twice and insists on the same text; false as Prompt; raises
  // kPasswordsDifferText when the two differ.
  bool PromptNew(const std::string& Caption, std::string& Password);

 private:
  std::string FPasswordFile;
  const char* FVariable;
};

// Overwrites the text's bytes before it is released.
void WipeText(std::string& Text);

}  // namespace sfs::cli
