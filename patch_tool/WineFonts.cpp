/*
 * Registers the regular face from a folder, checks that the file really provides the expected
 * family, and only then adds the bold face.
 */
#include "patch_tool/WineFonts.h"

#include <QDir>
#include <QFontDatabase>
#include <QStringList>

#include "patch_tool/MainForm.h"

namespace sfs {

bool AddWineTahoma(const QString& Folder) {
  const QDir Dir(Folder);
  const int Regular = QFontDatabase::addApplicationFont(Dir.filePath(QStringLiteral("tahoma.ttf")));
  if (Regular < 0) return false;
  if (!QFontDatabase::applicationFontFamilies(Regular).contains(QString::fromUtf8(kMainFormFontFamily))) {
    QFontDatabase::removeApplicationFont(Regular);
    return false;
  }
  // The result is ignored, since the bold face is optional.
  QFontDatabase::addApplicationFont(Dir.filePath(QStringLiteral("tahomabd.ttf")));
  return true;
}

}  // namespace sfs
