/*
 * Builds a fixed-size window in which a path is typed or browsed for and then handed to a patch
 * procedure supplied by the caller. The constructor creates the controls, connects the two buttons
 * and finally calls FormCreate. FormCreate and a confirmed browse both end in CheckPath, which
 * sets the patch button and the warning from one file test. A click on the patch button passes on
 * the text as typed, not the resolved path that CheckPath tested.
 */
#include "patch_tool/MainForm.h"

#include <algorithm>

#include <QColor>
#include <QFont>
#include <QFontDatabase>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QString>
#include <QTextDocument>

#include "patch_tool/PatchProcedure.h"
#include "patch_tool/WineFonts.h"
#include "patch_tool/WinePath.h"

namespace sfs {

namespace {

// Pixels relative to the parent widget, in the order setGeometry takes them.
struct TBounds {
  int Left, Top, Width, Height;
};

constexpr TBounds kInstructionBounds{8, 8, 511, 103};
constexpr TBounds kPathLabelBounds{8, 117, 148, 13};
constexpr TBounds kPathEditBounds{8, 136, 430, 21};
constexpr TBounds kBrowseBounds{444, 136, 75, 21};
constexpr TBounds kWarningBounds{8, 163, 145, 13};
constexpr TBounds kPatchBounds{230, 179, 75, 25};

void Place(QWidget* Control, const TBounds& B) { Control->setGeometry(B.Left, B.Top, B.Width, B.Height); }

// Labels size themselves to their text, as the platform's labels do: where
// the font is wider than the one the layout was made with, the text would
// otherwise be cut off. They never shrink below the given width.
void PlaceLabel(QLabel* Label, const TBounds& B) {
  Place(Label, B);
  // sizeHint depends on text and font, so both must be set before this call. With a given width of
  // 148, a text that needs 160 gets 160 and one that needs 120 keeps 148.
  Label->resize(std::max(B.Width, Label->sizeHint().width()), B.Height);
}

QString Text(const char* Utf8) { return QString::fromUtf8(Utf8); }

// Tahoma where installed, else Wine's copy when present; otherwise the font
// configuration's nearest sans font.
QFont FormFont() {
  // The static initialiser runs once per process, so later calls do not register the font again.
  // Wine's copy is tried only when the family is not installed.
  static const bool HaveFamily =
      QFontDatabase::hasFamily(Text(kMainFormFontFamily)) || AddWineTahoma(Text(kWineFontFolder));
  (void)HaveFamily;
  QFont Font(Text(kMainFormFontFamily));
  Font.setStyleHint(QFont::SansSerif);
  // A pixel size does not vary with the screen's DPI, so the text stays in proportion to the pixel
  // bounds above.
  Font.setPixelSize(kMainFormFontPixelSize);
  return Font;
}

}  // namespace

// CustomizeWindowHint drops the default title bar hints, so the window gets just the buttons
// listed: minimise and close, but no maximise, in keeping with the fixed size.
TMainForm::TMainForm(IDialogs& Dialogs, TPatchProcedure PatchProcedure, QWidget* Parent)
    : QWidget(Parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint),
      FDialogs(Dialogs),
      FPatchProcedure(std::move(PatchProcedure)) {
  setObjectName(QStringLiteral("MainForm"));
  setWindowTitle(Text(kMainFormCaption));
  setFixedSize(kMainFormClientWidth, kMainFormClientHeight);
  move(0, 0);
  setFont(FormFont());

  QPalette FormPalette = palette();
  // Kept for the memo below, so that its background matches the window's.
  const QColor ButtonFace = FormPalette.color(QPalette::Button);
  FormPalette.setColor(QPalette::Window, ButtonFace);
  setPalette(FormPalette);
  setAutoFillBackground(true);

  pClient = new QWidget(this);
  pClient->setObjectName(QStringLiteral("pClient"));
  pClient->setGeometry(0, 0, kMainFormClientWidth, kMainFormClientHeight);

  // Created in tab order, so the first control that takes focus is bPatch.
  bPatch = new QPushButton(Text(kPatchButtonText), pClient);
  bPatch->setObjectName(QStringLiteral("bPatch"));
  Place(bPatch, kPatchBounds);

  ePath = new QLineEdit(pClient);
  ePath->setObjectName(QStringLiteral("ePath"));
  Place(ePath, kPathEditBounds);

  bBrowse = new QPushButton(Text(kBrowseButtonText), pClient);
  bBrowse->setObjectName(QStringLiteral("bBrowse"));
  Place(bBrowse, kBrowseBounds);

  mInstruction = new QPlainTextEdit(pClient);
  mInstruction->setObjectName(QStringLiteral("mInstruction"));
  Place(mInstruction, kInstructionBounds);
  mInstruction->setFrameShape(QFrame::NoFrame);
  mInstruction->setReadOnly(true);
  mInstruction->setFocusPolicy(Qt::StrongFocus);
  // Tab moves on to the next control instead of being treated as text input.
  mInstruction->setTabChangesFocus(true);
  mInstruction->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  mInstruction->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  mInstruction->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  mInstruction->document()->setDocumentMargin(1);
  QPalette MemoPalette = mInstruction->palette();
  // A text edit fills its background with Base, not Window, so the form's palette alone would
  // leave the memo in a different colour.
  MemoPalette.setColor(QPalette::Base, ButtonFace);
  mInstruction->setPalette(MemoPalette);
  mInstruction->setPlainText(Text(kInstructionLine1) + QLatin1Char('\n') + Text(kInstructionLine2) +
                             QLatin1Char('\n') + Text(kInstructionLine3));

  lPath = new QLabel(Text(kPathLabelText), pClient);
  lPath->setObjectName(QStringLiteral("lPath"));
  PlaceLabel(lPath, kPathLabelBounds);

  lWarning = new QLabel(Text(kWarningText), pClient);
  lWarning->setObjectName(QStringLiteral("lWarning"));
  // Set before PlaceLabel measures the text.
  lWarning->setFont(FormFont());
  QPalette WarningPalette = lWarning->palette();
  WarningPalette.setColor(QPalette::WindowText, Qt::red);
  lWarning->setPalette(WarningPalette);
  PlaceLabel(lWarning, kWarningBounds);

  // Each call puts its second widget after its first, so the chain has to be built from front to
  // back.
  setTabOrder(bPatch, ePath);
  setTabOrder(ePath, bBrowse);
  setTabOrder(bBrowse, mInstruction);

  // Qt lets no error pass through its event loop: both handlers go through the default handler.
  connect(bBrowse, &QPushButton::clicked, this, [this] { RunGuarded(FDialogs, [this] { bBrowseClick(); }); });
  // bPatchClick calls the procedure inside RunGuarded itself, so there is no second wrapper here.
  connect(bPatch, &QPushButton::clicked, this, [this] { bPatchClick(); });

  // Must come last: it uses ePath, bPatch and lWarning, which hold no valid pointer until they are
  // created above.
  FormCreate();
}

void TMainForm::FormCreate() {
  ePath->setText(Text(kDefaultContainerPath));
  // No signal of ePath is connected, so a new text takes effect on the button and the warning only
  // through this explicit call.
  CheckPath();
}

void TMainForm::CheckPath() {
  // The resolved path serves this test alone; the edit keeps what was typed.
  const bool Exists = IsExistingFile(ResolveWinePath(ePath->text().toStdString()));
  bPatch->setEnabled(Exists);
  lWarning->setVisible(!Exists);
}

void TMainForm::bBrowseClick() {
  std::string FileName;
  if (!FDialogs.ExecuteOpen(odOpen, FileName)) return;
  // A chosen name that starts with '/' has no drive letter, so ResolveWinePath returns it
  // unchanged.
  ePath->setText(QString::fromStdString(FileName));
  CheckPath();
}

void TMainForm::bPatchClick() {
  const std::string PathText = ePath->text().toStdString();
  // RunGuarded runs the action before it returns, so capturing the local by reference works. Its
  // result is not needed, as an error has already been shown by then.
  RunGuarded(FDialogs, [&] { FPatchProcedure(PathText); });
}

}  // namespace sfs
