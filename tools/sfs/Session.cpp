/*
 * Takes a command from password to exit code. Opening settles the password, constructs the
 * container and attaches handlers that prompt for the passwords of single files and note a full
 * disk. OpenForUpdate also begins a change, which RunUpdate or FinishUpdate commits. Failed
 * entries only set FFailed, so the run goes on and ends with kExitPartly. Messages and output
 * clear the progress bar first, since they may share its terminal.
 */
#include "tools/sfs/Session.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "platform/Locale.h"
#include "tools/sfs/Io.h"

namespace sfs::cli {

namespace {

std::string PasswordCaption(const std::string& Name) { return "Password for \"" + Name + "\""; }

}  // namespace

void PrintError(const std::string& Archive, const std::string& Message) {
  std::string Line = std::string(kProgramName) + ": ";
  if (!Archive.empty()) Line += Archive + ": ";
  Line += Message;
  // One line, whatever the library's text holds.
  for (char& C : Line)
    if (C == '\n' || C == '\r') C = ' ';
  WriteAll(2, Line + "\n");
}

TSession::TSession(std::string Archive, std::string PasswordFile, bool ShowProgress, TContainerSettings Settings)
    : FArchive(std::move(Archive)),
      FSettings(Settings),
      FCodePage(Settings.CodePage != 0 ? TCodePage::Find(Settings.CodePage)
                                       : &TCodePage::ForLocale(UserLocale().LocaleId())),
      FPasswords(std::move(PasswordFile)),
      FProgress(ShowProgress) {
  // Must come before the next line, which dereferences the pointer.
  if (FCodePage == nullptr) throw EUsage("unsupported code page " + std::to_string(Settings.CodePage));
  // Writes the resolved number back, so that a setting of 0 reaches each open with FSettings as
  // the page NameRefusal speaks of.
  FSettings.CodePage = FCodePage->Number();
}

std::string TSession::NameRefusal(TNameRefusal Why) const {
  std::string Text = NameRefusalText(Why, *FCodePage);
  if (Why == TNameRefusal::CodePage) Text += "; see --codepage";
  return Text;
}

void TSession::RecoverIfNeeded() {
  // A missing archive also returns here, which leaves its error to the password check or the open.
  if (::access(FArchive.c_str(), W_OK) != 0) return;
  if (TSingleFileSystem::NeedsRecovery(FArchive, FSettings)) TSingleFileSystem::Recover(FArchive, FSettings);
}

TSession::~TSession() { WipeText(FPassword); }

void TSession::AnchorArchive() {
  std::error_code Error;
  const std::filesystem::path Full = std::filesystem::absolute(FArchive, Error);
  // If the path cannot be resolved, the name stays as it was given.
  if (!Error) FArchive = Full.string();
}

void TSession::ObtainPassword() {
  // Goes first because the password check below already looks into the archive.
  RecoverIfNeeded();
  std::string Password;
  // Ask only for an archive that needs a password: the check also reports a
  // missing or damaged archive with the library's own text.
  if (!FPasswords.Given(Password) && !CheckContainerPassword(FArchive, "")) {
    FProgress.Clear();
    if (!FPasswords.Prompt(PasswordCaption(FArchive), Password)) RaiseText(kPasswordNeededText);
  }
  WipeText(FPassword);
  FPassword = Password;
  WipeText(Password);
  // Reached only on success: after a refused prompt the flag keeps its value, and an unsettled
  // password is asked for again.
  FPasswordSettled = true;
}

// Settles the password anew at each call, so a typed one is asked for again. The overload with
// settings reuses a settled password and then skips RecoverIfNeeded too.
std::unique_ptr<TSingleFileSystem> TSession::Open(uint16_t Mode) {
  ObtainPassword();
  return Open(Mode, FSettings);
}

std::unique_ptr<TSingleFileSystem> TSession::Open(uint16_t Mode, const TContainerSettings& Settings) {
  if (!FPasswordSettled) ObtainPassword();
  // The archive's own password must be known by now, as the handlers are attached only after
  // construction.
  auto System = std::make_unique<TSingleFileSystem>(FArchive, Mode, FPassword, "", "", 0, Settings);
  InstallEvents(*System);
  if (const std::string Maps = System->SpaceMapsError(); !Maps.empty())
    Warn("", "the free-space maps are damaged (" + Maps + "); the files can be read, the archive cannot be changed");
  return System;
}

std::unique_ptr<TSingleFileSystem> TSession::OpenForUpdate() {
  auto System = Open(kModeReadWrite);
  System->BeginUpdate();
  return System;
}

std::unique_ptr<TSingleFileSystem> TSession::OpenForDryRun() {
  ObtainPassword();
  auto System = std::make_unique<TSingleFileSystem>(FArchive, kModeReadOnly, FPassword, "", "", 0, FSettings);
  InstallEvents(*System);
  if (const std::string Maps = System->SpaceMapsError(); !Maps.empty()) RaiseText(Maps);
  return System;
}

int TSession::FinishUpdate(TSingleFileSystem& System) {
  // A written change can still give kExitPartly, when some entries failed on the way.
  if (System.Commit()) return ExitCode();
  FProgress.Clear();
  const int Code = ReportNotWritten(System);
  if (Code >= 0) return Code;
  PrintError(FArchive, std::string("the change could not be written") + kNothingChangedText);
  return kExitFailure;
}

int TSession::RunUpdate(TSingleFileSystem& System, const std::function<void()>& Work) {
  try {
    Work();
  } catch (const std::exception&) {
    // Swallows the error only if the change itself has failed, so that FinishUpdate reports the
    // cause. Any other error leaves here without a commit.
    if (!System.UpdateFailed()) throw;
  }
  return FinishUpdate(System);
}

int TSession::ReportNotWritten(const TSingleFileSystem& System) {
  std::string Why;
  if (System.LastError == ToCode(TResultCode::ContainerFull) || TakeDiskFull()) Why = kDiskFullText;
  else if (System.LastError == ToCode(TResultCode::InUse)) Why = "archive is in use";
  else if (System.LastError == ToCode(TResultCode::DataWrite)) Why = "the change could not be written";
  else return -1;
  FProgress.Clear();
  if (System.LastError == ToCode(TResultCode::Unfinished)) {
    PrintError(FArchive, kUnfinishedText);
    return kExitFailure;
  }
  PrintError(FArchive, Why + kNothingChangedText);
  return kExitFailure;
}

// The handlers capture this, so the session must outlive the container's use of them.
void TSession::InstallEvents(TSingleFileSystem& System) {
  System.OnPassword = [this](TSingleFileSystem&, const std::string& FileName, std::string& Password, bool& Cancel) {
    // A name not seen before starts at 0. The counts last as long as the session, across all
    // containers it opens.
    int& Prompts = FPrompts[FileName];
    FProgress.Clear();
    // After three answered prompts for a file, the fourth request cancels without asking. A prompt
    // that got no answer cancels at once and is not counted.
    if (Prompts >= kMaxPasswordPrompts || !FPasswords.Prompt(PasswordCaption(FileName), Password)) {
      Cancel = true;
      return;
    }
    ++Prompts;
    Cancel = false;
  };
  System.OnDiskFull = [this](TSingleFileSystem&) { FDiskFull = true; };
}

bool TSession::TakeDiskFull() {
  const bool Full = FDiskFull;
  // Cleared on reading, so that a later change is not blamed for an earlier full disk.
  FDiskFull = false;
  return Full;
}

void TSession::EntryFailed(const std::string& Entry, const std::string& Message) {
  Warn(Entry, Message);
  FFailed = true;
}

void TSession::Warn(const std::string& Entry, const std::string& Message) {
  FProgress.Clear();
  PrintError(FArchive, Entry.empty() ? Message : Entry + ": " + Message);
}

void TSession::Out(const std::string& Text) {
  FProgress.Clear();
  WriteAll(1, Text);
}

}  // namespace sfs::cli
