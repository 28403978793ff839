#pragma once
// What every command shares: the archive's name, its password, the progress
// bar, and the one-line messages on standard error with the exit code they
// lead to.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/CodePage.h"
#include "platform/Exception.h"
#include "sfs/EntryName.h"
#include "sfs/SingleFileSystem.h"
#include "tools/sfs/PasswordSource.h"
#include "tools/sfs/ProgressBar.h"

namespace sfs::cli {

inline constexpr int kExitDone = 0;
inline constexpr int kExitPartly = 1;   // done, but with findings or failed entries
inline constexpr int kExitFailure = 2;  // usage error, or the archive cannot be opened

inline constexpr const char* kProgramName = "sfs";
inline constexpr const char* kDiskFullText = "no room left in the container";
inline constexpr const char* kNothingChangedText = "; the archive is unchanged";
inline constexpr const char* kPasswordNeededText =
    "the archive is protected by a password: give --password-file or SFS_PASSWORD, or type it on a terminal";
inline constexpr const char* kUnfinishedText =
    "the change could not be written, nor rolled back: the archive holds an unfinished change, kept in its journal; "
    "the next command that opens the archive for writing (or sfs recover) rolls it back";
// A file's password is asked at most this many times before its opening is cancelled.
inline constexpr int kMaxPasswordPrompts = 3;

// Arguments that cannot be carried out; ends the run with kExitFailure.
class EUsage : public Exception {
 public:
  using Exception::Exception;
};

class TSession {
 public:
  TSession(std::string Archive, std::string PasswordFile, bool ShowProgress, TContainerSettings Settings = {});
  ~TSession();
  TSession(const TSession&) = delete;
  TSession& operator=(const TSession&) = delete;

  const std::string& Archive() const { return FArchive; }
  // The code page of the archive's names: Settings.CodePage, else the name
  // order's (1254 for a Turkish locale, else 1252). Opens use the same.
  const TCodePage& CodePage() const { return *FCodePage; }
  // Why CheckEntryName refused a name, for an entry's error line: "cannot be
  // stored in the archive's code page Windows-1252; see --codepage" and the like.
  std::string NameRefusal(TNameRefusal Why) const;
  // Makes the archive's name lead to it from any working folder: for a
  // command that leaves its own (a mount serving in the background), before
  // the archive is opened.
  void AnchorArchive();

  // Opens the archive with Mode (kModeReadOnly or kModeReadWrite). The
  // password comes from the password file or SFS_PASSWORD, else it is asked
  // on the terminal when the archive is protected. Files with a password of
  // their own are asked for on the terminal. The library's errors pass on
  // (a wrong password raises its invalid-password text).
  // A read-only open first rolls back a change a crash left unfinished,
  // where the user may write the archive.
  std::unique_ptr<TSingleFileSystem> Open(uint16_t Mode);
  // The same with other settings; a password settled before is not asked again.
  std::unique_ptr<TSingleFileSystem> Open(uint16_t Mode, const TContainerSettings& Settings);
  // Opens for reading and writing and starts the command's one change.
  std::unique_ptr<TSingleFileSystem> OpenForUpdate();
  // Opens read-only for a dry run of a change, refusing what the writable
  // open would: an archive whose free-space maps are damaged.
  std::unique_ptr<TSingleFileSystem> OpenForDryRun();
  // Commits the command's change: the exit code, or kExitFailure with a
  // message when the change could not be written (then nothing of it is kept).
  int FinishUpdate(TSingleFileSystem& System);
  // Runs the command's Work inside its change, then FinishUpdate. An error
  // that Work raises once the change has failed (a full disk) is that
  // failure, told as FinishUpdate tells it; other errors pass on.
  int RunUpdate(TSingleFileSystem& System, const std::function<void()>& Work);
  // For a command whose change was not written (LastError one of the codes
  // of that): prints the one line that says why and that nothing changed,
  // and gives kExitFailure; otherwise -1, nothing printed.
  int ReportNotWritten(const TSingleFileSystem& System);
  // Rolls back an unfinished change where the user may write the archive.
  void RecoverIfNeeded();
  const TContainerSettings& Settings() const { return FSettings; }
  // Settles the archive's password without opening it: given, or asked on
  // the terminal when the archive is protected. Opening errors pass on.
  void ObtainPassword();
  // The archive's password as given or typed; empty for none.
  const std::string& Password() const { return FPassword; }
  // Sets the event handlers Open sets, for a container made elsewhere.
  void InstallEvents(TSingleFileSystem& System);
  // True once OnDiskFull fired; cleared by reading it.
  bool TakeDiskFull();

  // "sfs: ARCHIVE: ENTRY: Message" on standard error; the run ends with kExitPartly.
  void EntryFailed(const std::string& Entry, const std::string& Message);
  // The same line without failing the run; Entry may be empty.
  void Warn(const std::string& Entry, const std::string& Message);
  void MarkFailed() { FFailed = true; }
  bool Failed() const { return FFailed; }
  int ExitCode() const { return FFailed ? kExitPartly : kExitDone; }

  // Writes to standard output, clearing the progress bar first.
  void Out(const std::string& Text);

  TProgressBar& Progress() { return FProgress; }
  TPasswordSource& Passwords() { return FPasswords; }

 private:
  std::string FArchive;
  TContainerSettings FSettings;
  const TCodePage* FCodePage;
  TPasswordSource FPasswords;
  TProgressBar FProgress;
  std::string FPassword;
  bool FPasswordSettled = false;
  std::map<std::string, int> FPrompts;  // per file name
  bool FFailed = false;
  bool FDiskFull = false;
};

// "sfs: Message" (or "sfs: A: Message") on standard error.
void PrintError(const std::string& Archive, const std::string& Message);

}  // namespace sfs::cli
