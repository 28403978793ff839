/*
 * Checks that Wine's Tahoma is picked up as a font and that the window is laid out with it. Parts
 * that need the font files of Wine are skipped where these are not installed, while the refusals
 * that need no real font run everywhere.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <QFontInfo>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>

#include "patch_tool/MainForm.h"
#include "patch_tool/PatchToolSupport.h"
#include "patch_tool/WineFonts.h"

namespace sfs {
namespace {

namespace fs = std::filesystem;

const fs::path kWineTahoma = fs::path(kWineFontFolder) / "tahoma.ttf";

QString Q(const fs::path& Path) { return QString::fromStdString(Path.string()); }

TEST(WineFonts, AddsOnlyATahomaFile) {
  TTempFolder Temp;
  EXPECT_FALSE(AddWineTahoma(Q(Temp.Path()))) << "no tahoma.ttf";
  EXPECT_FALSE(AddWineTahoma(Q(Temp.Path() / "missing"))) << "no folder";

  WriteFile(Temp.Path() / "text" / "tahoma.ttf", "not a font");
  EXPECT_FALSE(AddWineTahoma(Q(Temp.Path() / "text")));

  // Another font under Tahoma's file name is not taken for Tahoma.
  for (const char* Other : {"/usr/share/wine/fonts/courier.ttf", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"}) {
    if (!fs::exists(Other)) continue;
    fs::create_directories(Temp.Path() / "other");
    // Both passes copy to the same name, so the second has to overwrite the first.
    fs::copy_file(Other, Temp.Path() / "other" / "tahoma.ttf", fs::copy_options::overwrite_existing);
    EXPECT_FALSE(AddWineTahoma(Q(Temp.Path() / "other"))) << Other;
  }

  // Placed after the refusals so that a machine without the font still runs them before the test
  // counts as skipped.
  if (!fs::exists(kWineTahoma)) GTEST_SKIP() << kWineTahoma << " missing (package fonts-wine)";
  EXPECT_TRUE(AddWineTahoma(QString::fromUtf8(kWineFontFolder)));
}

// With Wine's Tahoma the window has the metrics it was laid out in: the
// memo's second line breaks before "Patch" (a wider font breaks it after
// "werden").
TEST(WineFonts, WindowIsSetInWineTahoma) {
  if (!fs::exists(kWineTahoma)) GTEST_SKIP() << kWineTahoma << " missing (package fonts-wine)";
  TRecordingDialogs Dialogs;
  TMainForm Form(Dialogs, [](const std::string&) {});
  EXPECT_EQ(QFontInfo(Form.font()).family().toStdString(), "Tahoma");
  // The line breaks checked below come from the laid-out text, so the window is shown before they
  // are read.
  Form.show();
  const QTextBlock Second = Form.mInstruction->document()->findBlockByNumber(1);
  ASSERT_TRUE(Second.isValid());
  ASSERT_NE(Second.layout(), nullptr);
  // The memo's second paragraph wraps into two lines; lineAt(0) is the first of them, and its text
  // shows where the break fell.
  ASSERT_EQ(Second.layout()->lineCount(), 2);
  const QTextLine First = Second.layout()->lineAt(0);
  EXPECT_EQ(Second.text().mid(First.textStart(), First.textLength()).toStdString(),
            "Eventuell auftretende Probleme im Zusammenhang mit der Datei “resources.sfs” werden nach dem ");
}

}  // namespace
}  // namespace sfs
