// Start-up of the patch window.
//
// With "--screenshot FILE" the window is shown, drawn into FILE (PNG) and the
// program ends; this is how its look is checked without a person at the screen.
// Any other single argument is an archive to patch (the desktop entry opens
// archives this way): it takes the place of the default path.

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include <QApplication>
#include <QLineEdit>
#include <QPixmap>
#include <QString>

#include "patch_tool/MainForm.h"
#include "patch_tool/PatchProcedure.h"
#include "patch_tool/QtDialogs.h"

namespace {

constexpr const char* kScreenshotOption = "--screenshot";
constexpr int kExitNoDisplay = 2;

// Qt ends the program with a fatal message when no platform plugin can reach a display, and tells the user
// to reinstall. While the application object is made, its messages are held back; a fatal one is replaced
// by a line that says what is missing and what does the job without a window.
std::string GHeldMessages;

std::string DisplayText() {
  std::string Tried;
  for (const char* Name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* Value = std::getenv(Name);
    if (Value == nullptr || *Value == 0) continue;
    Tried += (Tried.empty() ? "could not open " : " or ") + std::string(Name) + "=" + Value;
  }
  return Tried.empty() ? "neither DISPLAY nor WAYLAND_DISPLAY is set" : Tried;
}

void StartupMessages(QtMsgType Type, const QMessageLogContext&, const QString& Message) {
  if (Type != QtFatalMsg) {
    GHeldMessages += Message.toStdString() + "\n";
    return;
  }
  std::cerr << "quillmoor-patch: the patch window needs a graphical display (" << DisplayText()
            << "); 'sfs patch ARCHIVE' installs the patch without one\n";
  std::_Exit(kExitNoDisplay);
}

int SaveScreenshot(sfs::TMainForm& Form, const char* FileName) {
  Form.show();
  QApplication::processEvents();
  if (!Form.grab().save(QString::fromLocal8Bit(FileName), "PNG")) {
    std::cerr << "Could not write " << FileName << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  qInstallMessageHandler(StartupMessages);
  QApplication Application(argc, argv);
  qInstallMessageHandler(nullptr);
  std::cerr << GHeldMessages;
  sfs::TQtDialogs Dialogs;
  sfs::TMainForm MainForm(Dialogs, [&Dialogs](const std::string& PathText) {
    sfs::RunPatch(PathText, sfs::ExecutableFolder(), Dialogs);
  });
  Dialogs.SetParent(&MainForm);

  if (argc == 3 && std::strcmp(argv[1], kScreenshotOption) == 0) return SaveScreenshot(MainForm, argv[2]);
  if (argc == 2) {
    MainForm.ePath->setText(QString::fromLocal8Bit(argv[1]));
    MainForm.CheckPath();
  }

  MainForm.show();
  return Application.exec();
}
