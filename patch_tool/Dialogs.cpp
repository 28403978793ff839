/*
 * Puts message boxes on the given dialog service, and turns an exception escaping a callback into
 * an error box and a false result.
 */
#include "patch_tool/Dialogs.h"

namespace sfs {

void ShowCustomMessage(IDialogs& Dialogs, const std::string& Text) {
  Dialogs.ShowMessageBox(TMessageKind::Custom, Dialogs.ApplicationTitle(), Text);
}

void ShowErrorMessage(IDialogs& Dialogs, const std::string& Text) {
  Dialogs.ShowMessageBox(TMessageKind::Error, kErrorCaption, Text);
}

bool RunGuarded(IDialogs& Dialogs, const std::function<void()>& Action) {
  try {
    Action();
    return true;
  } catch (const std::exception& E) {
    const std::string Message = E.what();
    // An exception whose what() is empty would otherwise show a blank box.
    ShowErrorMessage(Dialogs, Message.empty() ? kUnknownError : Message);
  } catch (...) {
    ShowErrorMessage(Dialogs, kUnknownError);
  }
  return false;
}

}  // namespace sfs
