/*
 * Tests the patch window without a real dialog or a real patch. Each form gets a recording dialog
 * double and a patch action that only notes the path it was given, while WINEPREFIX points to a
 * temporary folder, so the files placed there decide whether the default path exists. The path is
 * checked when a form is built and after a file is chosen, not while typing, so the order of
 * creating files, building the form and editing the path matters in every test of the button
 * state.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <QFontDatabase>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>

#include "patch_tool/MainForm.h"
#include "patch_tool/PatchToolSupport.h"
#include "platform/Exception.h"

namespace sfs {
namespace {

namespace fs = std::filesystem;

// Where the form's default path, C:\Programme\Brindlecast\Quillmoor\resources.sfs, lies relative
// to the Wine prefix: drive C is the folder drive_c.
const std::string kGameFile = "drive_c/Programme/Brindlecast/Quillmoor/resources.sfs";

std::string Str(const QString& S) { return S.toStdString(); }

class MainFormTest : public ::testing::Test {
 protected:
  std::unique_ptr<TMainForm> MakeForm() {
    // The action captures the fixture, so a form must not outlive it. The path is recorded before
    // the throw, so failed runs count in FPatched as well.
    return std::make_unique<TMainForm>(FDialogs, [this](const std::string& PathText) {
      FPatched.push_back(PathText);
      if (FThrow) RaiseText("File '" + PathText + "' not found");
    });
  }
  // Dialog answers, patch runs and boxes are recorded; the Wine prefix is a test folder.
  TTempFolder FTemp;
  // Must stay below FTemp, whose path it reads when constructed. Destruction runs in reverse, so
  // the variable is restored before the folder is removed.
  TScopedEnv FPrefix{"WINEPREFIX", FTemp.Path().c_str()};
  TRecordingDialogs FDialogs;
  std::vector<std::string> FPatched;
  bool FThrow = false;
};

// The button and the warning show the same state in opposite ways: a present path enables the one
// and hides the other. The check uses isHidden because these forms are never shown, and isVisible
// would be false for every widget of an unshown window.
void ExpectPathPresent(const TMainForm& Form, bool Present) {
  EXPECT_EQ(Form.bPatch->isEnabled(), Present);
  EXPECT_EQ(Form.lWarning->isHidden(), Present);
}

TEST_F(MainFormTest, WindowSettings) {
  auto Form = MakeForm();
  EXPECT_EQ(Str(Form->windowTitle()), "Quillmoor Patch");
  EXPECT_EQ(Form->size(), QSize(532, 213));
  // Equal minimum and maximum sizes are what keep the window from being resized.
  EXPECT_EQ(Form->minimumSize(), QSize(532, 213));
  EXPECT_EQ(Form->maximumSize(), QSize(532, 213));
  EXPECT_EQ(Form->pos(), QPoint(0, 0));
  const Qt::WindowFlags Flags = Form->windowFlags();
  EXPECT_TRUE(Flags & Qt::WindowMinimizeButtonHint);
  EXPECT_TRUE(Flags & Qt::WindowSystemMenuHint);
  EXPECT_FALSE(Flags & Qt::WindowMaximizeButtonHint);
  EXPECT_EQ(Form->font().pixelSize(), 11);
  // The family can be checked only where Tahoma is installed; elsewhere Qt substitutes another
  // font and QFontInfo reports that one.
  if (QFontDatabase::hasFamily("Tahoma")) {
    EXPECT_EQ(Str(QFontInfo(Form->font()).family()), "Tahoma");
  }
  EXPECT_EQ(Form->palette().color(QPalette::Window), Form->palette().color(QPalette::Button));

  EXPECT_EQ(Form->pClient->objectName(), "pClient");
  EXPECT_EQ(Form->pClient->geometry(), QRect(0, 0, 532, 213));

  EXPECT_EQ(Form->odOpen.Title, "Select resources.sfs file.");
  EXPECT_EQ(Form->odOpen.Filter, "Resources.sfs|resources.sfs");
  EXPECT_EQ(Form->odOpen.DefaultExt, "sfs");
  EXPECT_EQ(Form->odOpen.FileName, "resources.sfs");
}

TEST_F(MainFormTest, ControlsByNameWithBoundsAndTexts) {
  auto Form = MakeForm();
  const struct {
    const char* Name;
    QRect Bounds;
    std::string Text;
  } Controls[] = {
      {"mInstruction", {8, 8, 511, 103}, ""},
      {"ePath", {8, 136, 430, 21}, "C:\\Programme\\Brindlecast\\Quillmoor\\resources.sfs"},
      {"bBrowse", {444, 136, 75, 21}, "Suchen…"},
      {"bPatch", {230, 179, 75, 25}, "Patch starten"},
      {"lPath", {8, 117, 148, 13}, "Pfad der Datei “resources.sfs” "},
      {"lWarning", {8, 163, 145, 13}, "Warnung: Pfad existiert nicht!"},
  };
  for (const auto& C : Controls) {
    SCOPED_TRACE(C.Name);
    // The bounds in the table are relative to the parent, so a control nested deeper than directly
    // in pClient would be measured from the wrong origin. The search therefore takes direct
    // children only.
    auto* Control = Form->pClient->findChild<QWidget*>(C.Name, Qt::FindDirectChildrenOnly);
    ASSERT_NE(Control, nullptr);
    if (auto* Label = qobject_cast<QLabel*>(Control)) {
      // Labels size themselves to their text: never narrower than given, and the text fits.
      EXPECT_EQ(Control->pos(), C.Bounds.topLeft());
      EXPECT_EQ(Control->height(), C.Bounds.height());
      EXPECT_GE(Control->width(), C.Bounds.width());
      EXPECT_LE(Label->sizeHint().width(), Control->width());
      EXPECT_EQ(Str(Label->text()), C.Text);
    } else {
      EXPECT_EQ(Control->geometry(), C.Bounds);
    }
    if (auto* Button = qobject_cast<QPushButton*>(Control)) {
      EXPECT_EQ(Str(Button->text()), C.Text);
    }
    if (auto* Edit = qobject_cast<QLineEdit*>(Control)) {
      EXPECT_EQ(Str(Edit->text()), C.Text);
    }
  }

  const QTextDocument* Memo = Form->mInstruction->document();
  // A block is a paragraph, not a wrapped screen line, so the count is 3 whatever the font. The
  // trailing spaces in the expected texts are part of the memo.
  ASSERT_EQ(Memo->blockCount(), 3);
  EXPECT_EQ(Str(Memo->findBlockByNumber(0).text()),
            "Diese Datei wird nun die aktuelle Version von Quillmoor patchen. ");
  EXPECT_EQ(Str(Memo->findBlockByNumber(1).text()),
            "Eventuell auftretende Probleme im Zusammenhang mit der Datei “resources.sfs” werden nach dem Patch ");
  EXPECT_EQ(Str(Memo->findBlockByNumber(2).text()), "nicht mehr auftreten.");
  EXPECT_TRUE(Form->mInstruction->isReadOnly());
  EXPECT_EQ(Form->mInstruction->frameShape(), QFrame::NoFrame);
  EXPECT_EQ(Form->mInstruction->lineWrapMode(), QPlainTextEdit::WidgetWidth);
  EXPECT_EQ(Form->mInstruction->palette().color(QPalette::Base), Form->palette().color(QPalette::Button));
  EXPECT_EQ(Form->lWarning->palette().color(QPalette::WindowText), QColor(Qt::red));
  EXPECT_EQ(Form->lWarning->font().pixelSize(), 11);
}

TEST_F(MainFormTest, TabOrder) {
  auto Form = MakeForm();
  std::vector<std::string> Order;
  // The focus chain is a ring that also holds widgets Tab does not stop at, such as labels, which
  // the policy test filters out. The walk starts at bPatch and ends on coming back to it; a do
  // loop is needed because the end condition already holds at the start.
  QWidget* W = Form->bPatch;
  do {
    if (W->focusPolicy() & Qt::TabFocus) Order.push_back(Str(W->objectName()));
    W = W->nextInFocusChain();
  } while (W != Form->bPatch);
  EXPECT_EQ(Order, (std::vector<std::string>{"bPatch", "ePath", "bBrowse", "mInstruction"}));
}

TEST_F(MainFormTest, StartUpChecksTheDefaultPath) {
  const struct {
    const char* Case;
    std::string Create;  // "" nothing, else a file, or a folder when it ends in '/'
    bool Present;
  } Cases[] = {
      {"absent", "", false},
      {"file", kGameFile, true},
      {"file in other case", "drive_c/PROGRAMME/brindlecast/Quillmoor/Resources.sfs", true},
      {"folder", kGameFile + "/", false},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Case);
    // All cases share one prefix folder, so what the previous case made has to go first. The new
    // files must then exist before MakeForm, since the constructor does the check.
    fs::remove_all(FTemp.Path() / "drive_c");
    if (C.Create.ends_with('/'))
      fs::create_directories(FTemp.Path() / C.Create);
    else if (!C.Create.empty())
      WriteFile(FTemp.Path() / C.Create, "archive");
    auto Form = MakeForm();
    // The edit keeps the drive path as text even when the check found the file under another
    // spelling in the prefix.
    EXPECT_EQ(Str(Form->ePath->text()), "C:\\Programme\\Brindlecast\\Quillmoor\\resources.sfs");
    ExpectPathPresent(*Form, C.Present);
  }
}

TEST_F(MainFormTest, BrowseReplacesThePathAndChecksIt) {
  const std::string File = FTemp / "elsewhere/resources.sfs";
  WriteFile(File, "archive");
  auto Form = MakeForm();
  ExpectPathPresent(*Form, false);

  FDialogs.Choice = File;
  // A real click covers the connection from the button to its handler; the later steps call the
  // handler directly.
  QTest::mouseClick(Form->bBrowse, Qt::LeftButton);
  ASSERT_EQ(FDialogs.OpenRequests.size(), 1u);
  EXPECT_EQ(FDialogs.OpenRequests[0].Title, "Select resources.sfs file.");
  EXPECT_EQ(Str(Form->ePath->text()), File);
  ExpectPathPresent(*Form, true);

  FDialogs.Choice.reset();  // cancelled: nothing changes
  Form->bBrowseClick();
  EXPECT_EQ(Str(Form->ePath->text()), File);
  ExpectPathPresent(*Form, true);

  FDialogs.Choice = FTemp / "elsewhere";  // a folder counts as absent
  Form->bBrowseClick();
  EXPECT_EQ(Str(Form->ePath->text()), FTemp / "elsewhere");
  ExpectPathPresent(*Form, false);

  // The second cancel starts from an absent path. Together with the first one, which started from
  // a present path, it shows that cancelling keeps either state and does not force one.
  FDialogs.Choice.reset();
  Form->bBrowseClick();
  EXPECT_EQ(Str(Form->ePath->text()), FTemp / "elsewhere");
  ExpectPathPresent(*Form, false);
  EXPECT_TRUE(FDialogs.Boxes.empty());
}

TEST_F(MainFormTest, TypedPathKeepsTheButtonStateAndIsPatched) {
  WriteFile(FTemp.Path() / kGameFile, "archive");
  auto Form = MakeForm();
  ExpectPathPresent(*Form, true);

  Form->ePath->clear();
  QTest::keyClicks(Form->ePath, "/nowhere/resources.sfs");
  // The typed path does not exist, yet the button stays enabled, because typing does not repeat
  // the check that succeeded at start-up.
  ExpectPathPresent(*Form, true);
  QTest::mouseClick(Form->bPatch, Qt::LeftButton);
  // The patch action gets the text of the edit as typed, and gets it once per click.
  EXPECT_EQ(FPatched, std::vector<std::string>{"/nowhere/resources.sfs"});

  // An existing path typed by hand does not enable a disabled button either.
  fs::remove(FTemp.Path() / kGameFile);
  // A second form is needed to reach the disabled state: it is built after the file was removed,
  // so its check at start-up fails.
  auto Absent = MakeForm();
  Absent->ePath->clear();
  QTest::keyClicks(Absent->ePath, QString::fromStdString(FTemp / "elsewhere"));
  WriteFile(FTemp / "elsewhere", "archive");
  ExpectPathPresent(*Absent, false);
}

TEST_F(MainFormTest, PatchErrorsEndInTheErrorBoxAndTheWindowStaysUsable) {
  WriteFile(FTemp.Path() / kGameFile, "archive");
  auto Form = MakeForm();
  FThrow = true;
  // Setting the text does not run the check, so the button stays enabled from the default file and
  // the patch action is left to report the bad path.
  Form->ePath->setText("/nowhere/x.sfs");
  Form->bPatchClick();
  // The second run proves that the first error neither escaped the handler nor blocked further
  // attempts; each run adds one box.
  Form->bPatchClick();
  EXPECT_EQ(FPatched.size(), 2u);
  const TShownBox Expected{TMessageKind::Error, "Error", "File '/nowhere/x.sfs' not found"};
  EXPECT_EQ(FDialogs.Boxes, (std::vector<TShownBox>{Expected, Expected}));
  ExpectPathPresent(*Form, true);
}

}  // namespace
}  // namespace sfs
