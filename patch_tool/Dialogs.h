#pragma once
// The few services of a GUI framework the patch window and its procedure
// need: the open-file dialog, message boxes and the default error handler.
// Behind an interface so that tests answer the dialogs and record the boxes,
// and so that a console program can run the same procedure.

#include <exception>
#include <functional>
#include <string>

namespace sfs {

// Caption of the framework's error message box.
inline constexpr const char* kErrorCaption = "Error";
// Shown by the default handler for an escaping error that has no message.
inline constexpr const char* kUnknownError = "Unknown error.";

// Settings of an open-file dialog. Filter is "Description|Pattern", with
// further pairs separated by '|' as well.
struct TOpenDialogSettings {
  std::string Title;
  std::string Filter;
  std::string DefaultExt;
  std::string FileName;  // initial file name
};

enum class TMessageKind {
  Custom,  // no icon
  Error,   // error icon
};

class IDialogs {
 public:
  virtual ~IDialogs() = default;

  // Title of the application, the caption of custom message boxes.
  virtual std::string ApplicationTitle() const = 0;

  // Shows a modal open-file dialog. Returns true and sets FileName to the
  // chosen file's full name when the user confirms; false, with FileName
  // unchanged, when the user cancels.
  virtual bool ExecuteOpen(const TOpenDialogSettings& Settings, std::string& FileName) = 0;

  // Shows a modal message box with one OK button; returns when it is closed.
  virtual void ShowMessageBox(TMessageKind Kind, const std::string& Caption, const std::string& Text) = 0;
};

// A message box of the custom kind: no icon, caption the application title.
void ShowCustomMessage(IDialogs& Dialogs, const std::string& Text);

// A message box of the error kind: error icon, caption "Error".
void ShowErrorMessage(IDialogs& Dialogs, const std::string& Text);

// The framework's default handler: runs Action, and when an error escapes it
// shows the error's message in an error box (caption "Error") instead of
// letting it end the program. Returns false when an error was shown.
bool RunGuarded(IDialogs& Dialogs, const std::function<void()>& Action);

}  // namespace sfs
