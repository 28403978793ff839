/*
 * Gives the tests dialogs that need no user, and files and environment variables that vanish after
 * use. TRecordingDialogs stands in for the real dialogs and keeps what was shown as TShownBox
 * values, which tests compare as whole lists. TTempFolder and TScopedEnv undo their effect in
 * their destructors, so a variable that points into a folder should be declared after that folder.
 */
#pragma once
// Test doubles and helpers of the patch tool's tests.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "patch_tool/Dialogs.h"

namespace sfs {

// Compared field by field through the defaulted operator; the stream operator below lets a failed
// comparison print readable boxes.
struct TShownBox {
  TMessageKind Kind;
  std::string Caption;
  std::string Text;
  bool operator==(const TShownBox&) const = default;
};

inline std::ostream& operator<<(std::ostream& Out, const TShownBox& Box) {
  return Out << (Box.Kind == TMessageKind::Error ? "Error" : "Custom") << " box [" << Box.Caption << "] "
             << Box.Text;
}

// Answers the open dialog with a prepared choice (nullopt: cancel) and
// records every dialog and box it is asked to show.
class TRecordingDialogs final : public IDialogs {
 public:
  std::string ApplicationTitle() const override { return "Title of the test"; }
  bool ExecuteOpen(const TOpenDialogSettings& Settings, std::string& FileName) override {
    // Recorded before the choice is looked at, so cancelled requests are kept too. On cancel
    // FileName stays untouched.
    OpenRequests.push_back(Settings);
    if (!Choice) return false;
    FileName = *Choice;
    return true;
  }
  void ShowMessageBox(TMessageKind Kind, const std::string& Caption, const std::string& Text) override {
    Boxes.push_back({Kind, Caption, Text});
  }

  std::optional<std::string> Choice;
  std::vector<TOpenDialogSettings> OpenRequests;
  std::vector<TShownBox> Boxes;
};

// A fresh folder per test, removed afterwards.
class TTempFolder {
 public:
  TTempFolder() {
    std::string Pattern = (std::filesystem::temp_directory_path() / "patch_tool_XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs the writable buffer, and Pattern
    // holds the real folder name only after the call.
    if (!mkdtemp(Pattern.data())) throw std::runtime_error("mkdtemp failed");
    FPath = Pattern;
  }
  ~TTempFolder() {
    // With an error code remove_all reports failure without throwing, which matters in a
    // destructor.
    std::error_code Ec;
    std::filesystem::remove_all(FPath, Ec);
  }
  TTempFolder(const TTempFolder&) = delete;
  TTempFolder& operator=(const TTempFolder&) = delete;

  const std::filesystem::path& Path() const { return FPath; }
  std::string operator/(const std::string& Name) const { return (FPath / Name).string(); }

 private:
  std::filesystem::path FPath;
};

inline void WriteFile(const std::filesystem::path& Path, const std::string& Bytes) {
  // Creates the parent folders, so tests can name nested paths directly. An existing file is
  // replaced, and the stream closes on return, so the bytes can be read at once.
  std::filesystem::create_directories(Path.parent_path());
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  Out << Bytes;
}

inline std::string ReadFile(const std::filesystem::path& Path) {
  std::ifstream In(Path, std::ios::binary);
  return {std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>()};
}

// Sets an environment variable for the life of the object (nullptr unsets it).
class TScopedEnv {
 public:
  TScopedEnv(const char* Name, const char* Value) : FName(Name) {
    // Copied before Set, because changing the variable may invalidate the pointer from getenv.
    if (const char* Old = std::getenv(Name)) FOld = Old;
    Set(Value);
  }
  ~TScopedEnv() { Set(FOld ? FOld->c_str() : nullptr); }
  TScopedEnv(const TScopedEnv&) = delete;
  TScopedEnv& operator=(const TScopedEnv&) = delete;

 private:
  void Set(const char* Value) {
    if (Value)
      setenv(FName.c_str(), Value, 1);
    else
      unsetenv(FName.c_str());
  }
  std::string FName;
  // Without a value the variable was not set before, and the destructor unsets it again. That
  // differs from an empty value, which is restored as empty.
  std::optional<std::string> FOld;
};

}  // namespace sfs
