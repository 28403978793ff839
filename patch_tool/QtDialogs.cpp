/*
 * Implements the dialog services with modal Qt dialogs, converting between std::string and QString
 * at the boundary. ExecuteOpen first passes its filter text through ToQtNameFilters, because Qt
 * writes file filters in a different form.
 */
#include "patch_tool/QtDialogs.h"

#include <QCoreApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QString>
#include <QStringList>

namespace sfs {

namespace {

QString ToQString(const std::string& Text) { return QString::fromStdString(Text); }

}  // namespace

std::string ToQtNameFilters(const std::string& Filter) {
  const QStringList Parts = ToQString(Filter).split(QLatin1Char('|'));
  QStringList Filters;
  // Steps over whole pairs. "Text|*.txt;*.log|All" splits into three parts and gives "Text (*.txt
  // *.log)"; the lone "All" fails the bound. An empty filter gives one part and so an empty
  // result.
  for (qsizetype I = 0; I + 1 < Parts.size(); I += 2) {
    QString Patterns = Parts[I + 1];
    Patterns.replace(QLatin1Char(';'), QLatin1Char(' '));
    Filters << Parts[I] + QStringLiteral(" (") + Patterns.simplified() + QLatin1Char(')');
  }
  return Filters.join(QStringLiteral(";;")).toStdString();
}

std::string TQtDialogs::ApplicationTitle() const { return QCoreApplication::applicationName().toStdString(); }

bool TQtDialogs::ExecuteOpen(const TOpenDialogSettings& Settings, std::string& FileName) {
  QFileDialog Dialog(FParent, ToQString(Settings.Title));
  Dialog.setAcceptMode(QFileDialog::AcceptOpen);
  // Like the platform's open dialog: a typed name need not exist yet; the window checks it.
  Dialog.setFileMode(QFileDialog::AnyFile);
  Dialog.setNameFilters(ToQString(ToQtNameFilters(Settings.Filter)).split(QStringLiteral(";;")));
  Dialog.setDefaultSuffix(ToQString(Settings.DefaultExt));
  Dialog.selectFile(ToQString(Settings.FileName));
  if (Dialog.exec() != QDialog::Accepted) return false;
  const QStringList Chosen = Dialog.selectedFiles();
  if (Chosen.isEmpty()) return false;
  // Assigned only after both checks, which keeps the caller's value intact on cancel.
  FileName = Chosen.front().toStdString();
  return true;
}

void TQtDialogs::ShowMessageBox(TMessageKind Kind, const std::string& Caption, const std::string& Text) {
  QMessageBox Box(Kind == TMessageKind::Error ? QMessageBox::Critical : QMessageBox::NoIcon, ToQString(Caption),
                  ToQString(Text), QMessageBox::Ok, FParent);
  // Blocks until the box is closed, so the local object lives long enough.
  Box.exec();
}

}  // namespace sfs
