#pragma once
// The patch window: one fixed-size form from which the user picks the game's
// archive and starts the patch.

#include <functional>
#include <string>

#include <QWidget>

#include "patch_tool/Dialogs.h"

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace sfs {

inline constexpr const char* kMainFormCaption = "Quillmoor Patch";
inline constexpr int kMainFormClientWidth = 532;
inline constexpr int kMainFormClientHeight = 213;
inline constexpr const char* kMainFormFontFamily = "Tahoma";
inline constexpr int kMainFormFontPixelSize = 11;

inline constexpr const char* kInstructionLine1 = "Diese Datei wird nun die aktuelle Version von Quillmoor patchen. ";
inline constexpr const char* kInstructionLine2 =
    "Eventuell auftretende Probleme im Zusammenhang mit der Datei “resources.sfs” werden nach dem Patch ";
inline constexpr const char* kInstructionLine3 = "nicht mehr auftreten.";
inline constexpr const char* kPathLabelText = "Pfad der Datei “resources.sfs” ";
inline constexpr const char* kBrowseButtonText = "Suchen…";
inline constexpr const char* kWarningText = "Warnung: Pfad existiert nicht!";
inline constexpr const char* kPatchButtonText = "Patch starten";

inline constexpr const char* kOpenDialogTitle = "Select resources.sfs file.";
inline constexpr const char* kOpenDialogFilter = "Resources.sfs|resources.sfs";
inline constexpr const char* kOpenDialogDefaultExt = "sfs";
inline constexpr const char* kOpenDialogFileName = "resources.sfs";

class TMainForm : public QWidget {
  Q_OBJECT

 public:
  // Runs one patch of the container named by the text of ePath (as typed).
  // Errors it throws are shown by the default handler of Dialogs.
  using TPatchProcedure = std::function<void(const std::string& PathText)>;

  // Builds the window with its controls and runs FormCreate. Dialogs serve
  // odOpen and the error handler; both must outlive the window.
  TMainForm(IDialogs& Dialogs, TPatchProcedure PatchProcedure, QWidget* Parent = nullptr);

  // Puts the default path into ePath, then runs CheckPath.
  void FormCreate();
  // bPatch enabled exactly when a file (not a folder) exists at the path in
  // ePath (a drive-letter path resolved through the Wine prefix); lWarning
  // visible exactly when it does not. Editing ePath does not run it.
  void CheckPath();
  // Shows odOpen; a confirmed choice replaces ePath and runs CheckPath, a
  // cancelled one changes nothing.
  void bBrowseClick();
  // Runs the patch procedure on the current text of ePath; an escaping
  // error ends in the error box, and the window stays usable.
  void bPatchClick();

  // The controls, owned by the window; each widget's objectName is its name.
  QWidget* pClient;
  QPlainTextEdit* mInstruction;
  QLabel* lPath;
  QLineEdit* ePath;
  QPushButton* bBrowse;
  QLabel* lWarning;
  QPushButton* bPatch;
  const TOpenDialogSettings odOpen{kOpenDialogTitle, kOpenDialogFilter, kOpenDialogDefaultExt, kOpenDialogFileName};

 private:
  IDialogs& FDialogs;
  TPatchProcedure FPatchProcedure;
};

}  // namespace sfs
