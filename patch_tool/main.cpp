// Start-up of the patch window.
//
// With "--screenshot FILE" the window is shown, drawn into FILE (PNG) and the
// program ends; this is how its look is checked without a person at the screen.
// Any other single argument is an archive to patch (the desktop entry opens
// archives this way): it takes the place of the default path.

#include <cstring>
#include <iostream>

#include <QApplication>
#include <QLineEdit>
#include <QPixmap>
#include <QString>

#include "patch_tool/MainForm.h"
#include "patch_tool/PatchProcedure.h"
#include "patch_tool/QtDialogs.h"

namespace {

constexpr const char* kScreenshotOption = "--screenshot";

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
  QApplication Application(argc, argv);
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
