/*
 * Checks the message helpers and the guard against a recording double, then drives the real Qt
 * dialogs. The recording tests compare the list of shown boxes, so wrong kinds, captions and extra
 * boxes all fail. The Qt tests face a modal call that blocks the test body, so they queue an
 * inspection first and then open the dialog; the inspection runs inside the dialog's own event
 * loop and must close it before the test can go on. These tests need the QApplication that the
 * test program's main creates.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QTimer>

#include "patch_tool/Dialogs.h"
#include "patch_tool/MainForm.h"
#include "patch_tool/PatchToolSupport.h"
#include "patch_tool/QtDialogs.h"
#include "platform/Exception.h"

namespace sfs {
namespace {

std::string Str(const QString& S) { return S.toStdString(); }

TEST(Dialogs, BoxKindsAndCaptions) {
  TRecordingDialogs Dialogs;
  ShowCustomMessage(Dialogs, "done");
  ShowErrorMessage(Dialogs, "failed");
  EXPECT_EQ(Dialogs.Boxes, (std::vector<TShownBox>{{TMessageKind::Custom, "Title of the test", "done"},
                                                   {TMessageKind::Error, "Error", "failed"}}));
}

TEST(Dialogs, DefaultHandlerShowsEscapingErrors) {
  // The last row throws an int, which a handler for std::exception alone would miss. It shares its
  // text with the row whose what() is empty, since neither has a message to show.
  const struct {
    const char* Case;
    std::function<void()> Action;
    const char* Shown;  // nullptr: no box
  } Cases[] = {
      {"no error", [] {}, nullptr},
      {"library error", [] { RaiseText("File 'x' not found"); }, "File 'x' not found"},
      {"standard error", [] { throw std::runtime_error("broken"); }, "broken"},
      {"error without message", [] { throw std::runtime_error(""); }, "Unknown error."},
      {"not an exception class", [] { throw 42; }, "Unknown error."},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Case);
    TRecordingDialogs Dialogs;
    // The result tells whether the action ended without an error, so true is expected exactly in
    // the row that has no box.
    EXPECT_EQ(RunGuarded(Dialogs, C.Action), C.Shown == nullptr);
    if (C.Shown) {
      EXPECT_EQ(Dialogs.Boxes, (std::vector<TShownBox>{{TMessageKind::Error, "Error", C.Shown}}));
    } else {
      EXPECT_TRUE(Dialogs.Boxes.empty());
    }
  }
}

TEST(QtDialogs, FilterPairsBecomeNameFilters) {
  EXPECT_EQ(ToQtNameFilters("Resources.sfs|resources.sfs"), "Resources.sfs (resources.sfs)");
  // The input alternates description and patterns between bars. Here two pairs come out joined by
  // ";;", and the semicolon inside the first pattern list becomes a space.
  EXPECT_EQ(ToQtNameFilters("Archives|*.sfs;*.SFS|All|*"), "Archives (*.sfs *.SFS);;All (*)");
  // A description without its patterns is no pair and adds nothing to the result.
  EXPECT_EQ(ToQtNameFilters("Lonely"), "");
  EXPECT_EQ(ToQtNameFilters(""), "");
}

// Runs Inspect on the modal dialog of type T once it is open, then closes it.
template <typename T, typename F>
void WhenModalOpens(F Inspect) {
  // Call this before the dialog is opened. The zero timer cannot fire until an event loop runs,
  // and the next one is the loop of the modal dialog. Inspect is copied into the callback because
  // this function has returned by then.
  QTimer::singleShot(0, [Inspect] {
    auto* Dialog = qobject_cast<T*>(QApplication::activeModalWidget());
    // On a wrong or absent dialog this leaves only the callback, which returns void as ASSERT
    // needs, and keeps the null pointer from being dereferenced below.
    ASSERT_NE(Dialog, nullptr);
    Inspect(*Dialog);
  });
}

TEST(QtDialogs, OpenDialogTakesTheSettingsAndCancelChangesNothing) {
  TQtDialogs Dialogs;
  const TOpenDialogSettings Settings{kOpenDialogTitle, kOpenDialogFilter, kOpenDialogDefaultExt,
                                     kOpenDialogFileName};
  WhenModalOpens<QFileDialog>([](QFileDialog& D) {
    EXPECT_EQ(Str(D.windowTitle()), "Select resources.sfs file.");
    EXPECT_EQ(D.nameFilters(), QStringList{"Resources.sfs (resources.sfs)"});
    EXPECT_EQ(Str(D.defaultSuffix()), "sfs");
    EXPECT_EQ(D.acceptMode(), QFileDialog::AcceptOpen);
    ASSERT_FALSE(D.selectedFiles().isEmpty());
    // The dialog reports full paths, so only the part after the last slash is compared. Without a
    // slash, rfind gives npos, and npos + 1 wraps to 0, which keeps the whole text.
    EXPECT_EQ(Str(D.selectedFiles().front()).substr(Str(D.selectedFiles().front()).rfind('/') + 1),
              "resources.sfs");
    D.reject();
  });
  std::string FileName = "unchanged";
  EXPECT_FALSE(Dialogs.ExecuteOpen(Settings, FileName));
  EXPECT_EQ(FileName, "unchanged");
}

TEST(QtDialogs, OpenDialogReturnsTheChosenFullName) {
  TTempFolder Temp;
  WriteFile(Temp / "resources.sfs", "archive");
  TQtDialogs Dialogs;
  const TOpenDialogSettings Settings{kOpenDialogTitle, kOpenDialogFilter, kOpenDialogDefaultExt,
                                     kOpenDialogFileName};
  const QString Chosen = QString::fromStdString(Temp / "resources.sfs");
  WhenModalOpens<QFileDialog>([Chosen](QFileDialog& D) {
    D.selectFile(Chosen);
    // The override is protected in QFileDialog but public in QDialog, so the call goes through the
    // base reference and still reaches the override by virtual dispatch.
    static_cast<QDialog&>(D).accept();  // QFileDialog's own accept takes the selection
  });
  std::string FileName;
  EXPECT_TRUE(Dialogs.ExecuteOpen(Settings, FileName));
  EXPECT_EQ(FileName, Temp / "resources.sfs");
}

TEST(QtDialogs, MessageBoxesHaveTheirIconCaptionAndOneOkButton) {
  const struct {
    TMessageKind Kind;
    QMessageBox::Icon Icon;
  } Cases[] = {{TMessageKind::Custom, QMessageBox::NoIcon}, {TMessageKind::Error, QMessageBox::Critical}};
  for (const auto& C : Cases) {
    TQtDialogs Dialogs;
    // Capturing the loop variable by reference works because ShowMessageBox below blocks until the
    // box is accepted, within the same pass.
    WhenModalOpens<QMessageBox>([&C](QMessageBox& Box) {
      EXPECT_EQ(Box.icon(), C.Icon);
      EXPECT_EQ(Str(Box.windowTitle()), "Caption");
      EXPECT_EQ(Str(Box.text()), "Patch erfolgreich installiert!");
      EXPECT_EQ(Box.standardButtons(), QMessageBox::Ok);
      Box.accept();
    });
    Dialogs.ShowMessageBox(C.Kind, "Caption", "Patch erfolgreich installiert!");
  }
}

TEST(QtDialogs, ApplicationTitleIsTheApplicationName) {
  EXPECT_EQ(TQtDialogs().ApplicationTitle(), Str(QApplication::applicationName()));
  EXPECT_FALSE(TQtDialogs().ApplicationTitle().empty());
}

}  // namespace
}  // namespace sfs
