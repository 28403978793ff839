#pragma once
// The dialog services of the patch window, shown with Qt widgets.

#include <string>

#include "patch_tool/Dialogs.h"

class QWidget;

namespace sfs {

class TQtDialogs final : public IDialogs {
 public:
  // Parent (may be null) owns the dialogs while they are shown.
  explicit TQtDialogs(QWidget* Parent = nullptr) : FParent(Parent) {}
  void SetParent(QWidget* Parent) { FParent = Parent; }

  // The application's name (by default the executable's name).
  std::string ApplicationTitle() const override;
  bool ExecuteOpen(const TOpenDialogSettings& Settings, std::string& FileName) override;
  void ShowMessageBox(TMessageKind Kind, const std::string& Caption, const std::string& Text) override;

 private:
  QWidget* FParent;
};

// Turns "Description|Pattern|Description|Pattern" into Qt name filters
// ("Description (Pattern)"), one per pair; a pattern may list several
// masks separated by ';'. A trailing description without a pattern is
// dropped.
std::string ToQtNameFilters(const std::string& Filter);

}  // namespace sfs
