/*
 * Presents a container as a small file system: named entries in a directory, whose data pages are
 * reached through handles. File and directory calls run under one mutex, and a change opens a
 * TUpdateScope, whose outermost level begins and ends the pager's transaction. Within it the
 * directory manager finds and writes records, the page map manager finds or allocates pages, and
 * the page file manager reads and writes them. Writes through a handle stay pending until a later
 * commit, such as the one FileClose makes. After a rollback the managers are rebuilt from the
 * stored pages; if that fails, FUnusable blocks further work.
 */
#include "sfs/SingleFileSystem.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

#include "crypto/PageCipher.h"
#include "crypto/PasswordRecord.h"
#include "crypto/SecureWipe.h"
#include "platform/CodePage.h"
#include "platform/DiskFolder.h"
#include "platform/Exception.h"
#include "platform/FileTime.h"
#include "platform/Terminal.h"
#include "sfs/AdvancedFileStream.h"
#include "sfs/ContainerCompactor.h"
#include "sfs/EntryName.h"
#include "sfs/FileImport.h"
#include "sfs/FileStream.h"
#include "sfs/engine/DIRManager.h"
#include "sfs/engine/DirRecord.h"
#include "sfs/engine/FreeSpaceManager.h"
#include "sfs/engine/IntegerArray.h"
#include "sfs/engine/NameCompare.h"
#include "sfs/engine/PageFileManager.h"
#include "sfs/engine/Pager.h"
#include "sfs/engine/SortedPtrArray.h"
#include "sfs/engine/UserFilePageMapManager.h"

namespace sfs {

// One open file. Position may lie past the end, or below 0 after a seek; FileRead and FileWrite
// return 0 for a negative one. Wrote decides what a rollback does to the handle: ReloadState drops
// a handle that has it set.
struct TUserFileHandle {
  int32_t DirIndex = -1;
  int64_t Position = 0;
  int32_t Mode = 0;
  std::string Key;  // key text of a file with its own password; wiped on release
  bool Wrote = false;  // changed the file since the last commit
  std::unique_ptr<TPageKeyHold> KeyHold;  // its cipher setup, cached while a handle is open
  ~TUserFileHandle() { WipeString(Key); }
};

// One public operation's part in the open transaction. Finish reports the
// operation's verdict; a scope left without it (an error raised) rolls back.
class TSingleFileSystem::TUpdateScope {
 public:
  // KeepOpen makes a successful outermost scope leave the transaction open, so that many small
  // writes through a handle share one later commit.
  explicit TUpdateScope(TSingleFileSystem& System, bool KeepOpen = false) : FSystem(System), FKeepOpen(KeepOpen) {
    FSystem.EnterUpdate();
  }
  ~TUpdateScope() {
    if (!FDone) FSystem.LeaveUpdate(true, FKeepOpen);
  }
  TUpdateScope(const TUpdateScope&) = delete;
  TUpdateScope& operator=(const TUpdateScope&) = delete;
  // True when the change stands (committed, or kept for a later commit).
  bool Finish(bool Ok = true) {
    FDone = true;
    // LeaveUpdate has to run even when Ok is false, because it lowers the depth. It returns true
    // for a nested level, so the verdict is joined in again here.
    return FSystem.LeaveUpdate(!Ok, FKeepOpen) && Ok;
  }

 private:
  TSingleFileSystem& FSystem;
  bool FKeepOpen;
  bool FDone = false;
};

namespace {

// Reads of at least this many pages take their end pages past the cache.
constexpr int32_t kLargeReadPages = 32;
constexpr const char* kCreateWhere = "TSingleFileSystem.Create";
constexpr const char* kFileReadWhere = "TSingleFileSystem.FileRead";
constexpr int32_t kPageSize = kDefaultPageSize;
constexpr int32_t kExtentPageCount = kDefaultExtentPageCount;
// Attribute bits that the import's folder scan lets the mask decide on.
constexpr int32_t kScanFilterAttrs = kAttrHidden | kAttrSystem | kAttrVolume | kAttrDirectory;

// The handle table starts empty and grows by 10 up to steps of 1000.
constexpr int32_t kHandleDelta = 10;
constexpr int32_t kHandleMaxDelta = 1000;

// Wipes a secret text when the scope ends, a raise included.
class TWipeOnExit {
 public:
  explicit TWipeOnExit(std::string& Text) : FText(Text) {}
  ~TWipeOnExit() { WipeString(FText); }
  TWipeOnExit(const TWipeOnExit&) = delete;
  TWipeOnExit& operator=(const TWipeOnExit&) = delete;

 private:
  std::string& FText;
};

}  // namespace

// ---- lifecycle ----

namespace {

TPagerSettings PagerSettingsOf(const TContainerSettings& Settings) {
  TPagerSettings P;
  P.CacheBytes = Settings.CacheBytes;
  P.Sync = Settings.Sync;
  P.LockTimeoutMs = Settings.LockTimeoutMs;
  return P;
}

// The password check, the recovery and the container itself all open through here, and so agree on
// page and extent sizes. The part size of -1 leaves the choice to the volume.
std::unique_ptr<TPageFileManager> OpenManager(const std::string& FileName, uint16_t Mode,
                                              const std::string& Password, const std::string& Question,
                                              const std::string& Answer, const TContainerSettings& Settings) {
  // With a simulated file system its files serve the parts too.
  TPartFileFactory Factory = Settings.Env != nullptr ? TPartFileFactory{} : TPartFileFactory(DefaultPartFile);
  return std::make_unique<TPageFileManager>(FileName, Mode, Password, Question, Answer, 0, kPageSize,
                                            kExtentPageCount, -1, std::move(Factory), Settings.Env,
                                            PagerSettingsOf(Settings));
}

// Declared ahead because the constructor calls it, while its body stands further down behind the
// directory check it uses.
bool CheckPasswordWith(const std::string& FileName, const std::string& Password, const TContainerSettings& Settings);

}  // namespace

// Returns false when no journal lies beside the container. Otherwise a writable manager is opened
// and dropped at once. It gets no password, so a protected container can be recovered before its
// password has been checked.
bool TSingleFileSystem::Recover(const std::string& FileName, const TContainerSettings& Settings) {
  TEnv& Env = Settings.Env != nullptr ? *Settings.Env : DefaultEnv();
  if (!Env.Present(FileName + kJournalSuffix)) return false;
  OpenManager(FileName, kModeReadWrite, {}, {}, {}, Settings);  // opening rolls the journal back
  return true;
}

// Looks for a journal that awaits a rollback, without rolling it back. When the shared lock cannot
// be had in time, or a writer is active elsewhere, the journal is taken to belong to a change in
// progress and the answer is false. NewLock may return no lock, and then this test is skipped.
bool TSingleFileSystem::NeedsRecovery(const std::string& FileName, const TContainerSettings& Settings) {
  TEnv& Env = Settings.Env != nullptr ? *Settings.Env : DefaultEnv();
  if (!Env.Present(FileName + kJournalSuffix)) return false;
  std::unique_ptr<TContainerLock> Lock = Env.NewLock(FileName, false);
  if (Lock && (!Lock->Raise(TLockLevel::Shared, Settings.LockTimeoutMs) || Lock->WriterElsewhere())) return false;
  // A damaged journal needs the writable open too: it refuses with the reason.
  const TJournalState State = InspectJournal(FileName, Env, {});
  return State != TJournalState::None && State != TJournalState::Finished;
}

std::string TSingleFileSystem::DiscardJournal(const std::string& FileName, const TContainerSettings& Settings) {
  TEnv& Env = Settings.Env != nullptr ? *Settings.Env : DefaultEnv();
  // No writer may be using the journal being set aside.
  std::unique_ptr<TContainerLock> Lock = Env.NewLock(FileName, true);
  // The lock is held until the function returns, so it covers the call below. When it cannot be
  // had in time, the raise leaves the journal where it is.
  if (Lock && !Lock->Raise(TLockLevel::Exclusive, Settings.LockTimeoutMs)) RaiseText(kArchiveInUseText);
  return sfs::DiscardJournal(FileName, Env);
}

// Builds in order of dependence: code page, recovery, password check, page file manager, then the
// managers that work on it. The password is checked through a separate read-only manager, so a
// wrong one raises before the container's own manager is made.
TSingleFileSystem::TSingleFileSystem(const std::string& FileName, uint16_t Mode, const std::string& Password,
                                     const std::string& Question, const std::string& Answer,
                                     uint8_t DefaultCompression, const TContainerSettings& Settings) {
  FCodePage = Settings.CodePage == 0 ? &TCodePage::ForLocale(NameCompareTables().FLocaleId)
                                     : TCodePage::Find(Settings.CodePage);
  if (FCodePage == nullptr) RaiseError(kCreateWhere, "unsupported code page ", Settings.CodePage);
  // The password check reads the container, so an unfinished change goes first.
  if (Mode != kModeCreate && (Mode & kModeAccessMask) != 0) Recover(FileName, Settings);
  if (Mode != kModeCreate && !CheckPasswordWith(FileName, Password, Settings))
    RaiseError(kCreateWhere, "invalid password specified, file name = " + QuotedText(FileName));
  this->Mode = Mode;
  this->FileName = FileName;
  FPageFileManager = OpenManager(FileName, Mode, Password, Question, Answer, Settings);
  // The key setup stays cached for this container only, and goes with it.
  if (Encrypted()) FPageKeyHold = std::make_unique<TPageKeyHold>(FPageFileManager->PageKey());
  // This runs a whole transaction before the directory manager and the handle table exist. That is
  // why CommitPager tests FHandles and ReloadState tests FDIRManager before using them.
  if (Mode == kModeCreate) SetDefaultCompression(DefaultCompression);
  FFreeSpaceManager = std::make_unique<TFreeSpaceManager>(*FPageFileManager);
  FDIRManager = std::make_unique<TDIRManager>(*FPageFileManager, *FFreeSpaceManager);
  FUpdateAccessTime = Settings.UpdateAccessTime;
  FDIRManager->UpdateAccessTime = FUpdateAccessTime;
  FPageMapManager = std::make_unique<TUserFilePageMapManager>(*FPageFileManager, *FFreeSpaceManager);
  FHandles = std::make_unique<TSortedPtrArray<TUserFileHandle>>(0, kHandleDelta, kHandleMaxDelta);
  ReadOnly = FPageFileManager->ReadOnly() ? 1 : 0;
  Exclusive = FPageFileManager->Exclusive() ? 1 : 0;
  // Kept only for a protected container, and only once nothing can raise:
  // a failed construction runs no destructor to wipe it.
  if (Encrypted()) FPassword = Password;
}

// Ends the transaction first: an unfinished or doomed update is rolled back, and otherwise pending
// handle writes are committed. The page map and directory managers then go before the free-space
// manager and the page file manager, on which they were built.
TSingleFileSystem::~TSingleFileSystem() {
  // Nothing may leave a destructor, bad_alloc included: a failed commit or
  // rollback keeps its journal, which the next open rolls back.
  if (FPageFileManager) {
    try {
      if (FUpdateDepth > 0 || FDoomed || FUnusable) {
        FUpdateDepth = 0;
        FPageFileManager->Pager().Rollback();
      } else {
        FPageFileManager->Pager().Commit();
      }
    } catch (...) {
    }
  }
  if (FHandles) FHandles->SetSize(0);
  try {
    if (FPageFileManager) FPageFileManager->FlushAll();
  } catch (...) {
  }
  FPageMapManager.reset();
  FDIRManager.reset();
  FFreeSpaceManager.reset();
  // It may hold a page of a protected file in the clear.
  if (FPartialPage && FPageFileManager)
    SecureWipe(FPartialPage.get(), static_cast<size_t>(FPageFileManager->PageDataSize()));
  FPageFileManager.reset();
  FHandles.reset();
  FPageKeyHold.reset();
  WipeString(FPassword);
}

std::string TSingleFileSystem::SpaceMapsError() const {
  TGuard Guard(FMutex);
  return FFreeSpaceManager->MapsError();
}

bool TSingleFileSystem::Encrypted() const {
  TGuard Guard(FMutex);
  return FPageFileManager->Header().Encrypted != 0;
}

bool TSingleFileSystem::NameFromUtf8(const std::string& Utf8, std::string& Stored) const {
  return FCodePage->FromUtf8(Utf8, Stored);
}

bool TSingleFileSystem::NameToUtf8(const std::string& Stored, std::string& Utf8) const {
  return FCodePage->ToUtf8(Stored, Utf8);
}

uint8_t TSingleFileSystem::DefaultCompression() const {
  TGuard Guard(FMutex);
  return FPageFileManager->Header().DefaultCompression;
}

int32_t TSingleFileSystem::PageDataSize() const {
  TGuard Guard(FMutex);
  return FPageFileManager->PageDataSize();
}

// Nothing is returned, so a refused change shows only in LastError.
void TSingleFileSystem::SetDefaultCompression(uint8_t Method) {
  TGuard Guard(FMutex);
  if (RefuseChange()) return;
  TUpdateScope Scope(*this);
  FPageFileManager->Header().DefaultCompression = Method;
  FPageFileManager->SaveHeader();
  Scope.Finish();
}

// ---- transactions ----

void TSingleFileSystem::EnterUpdate() {
  TPager& Pager = FPageFileManager->Pager();
  // Only the outermost operation begins a transaction, and only when none is open yet. One may be
  // open already from BeginUpdate or from handle writes that are still pending.
  if (FOpDepth++ == 0 && !Pager.InTransaction()) Pager.Begin();
}

// Closes one operation level; the outermost one decides what becomes of the change. It is rolled
// back, kept pending, left to the enclosing update, or committed. Example: when FileOpen creates a
// new name, FileCreate runs inside its scope, FOpDepth goes 1, 2, 1, 0, and there is one commit.
bool TSingleFileSystem::LeaveUpdate(bool Failed, bool KeepOpen) {
  --FOpDepth;
  // A nested failure takes nothing back by itself. The enclosing operation has to fail too, or let
  // the raise pass through, for the change to be undone.
  if (FOpDepth > 0) return true;
  TPager& Pager = FPageFileManager->Pager();
  if (Failed || FUnusable || Pager.Fault() != TPagerFault::None) {
    // The fault is noted before the rollback, after which the pager may show a different one. A
    // Broken state found afterwards outranks it.
    const bool PagerFailed = Pager.Fault() != TPagerFault::None;
    const TPagerFault Fault = Pager.Fault();
    RollbackToCommit();
    if (Pager.Fault() == TPagerFault::Broken) ReportPagerFault(TPagerFault::Broken);
    else if (PagerFailed) ReportPagerFault(Fault);
    else if (FUnusable) LastError = ToCode(TResultCode::DataWrite);
    // The first error is the one kept, so that later refusals and the final Commit report the
    // cause and not a consequence.
    if (FDoomed && FDoomError == 0) FDoomError = LastError;
    return false;
  }
  // The flag is set inside an update as well. FlushAll does nothing there, and the update's own
  // Commit or Rollback clears it.
  if (KeepOpen) {
    FPendingWrites = true;
    return true;
  }
  if (FUpdateDepth > 0) return true;
  return CommitPager();
}

// Ends the pager's transaction. On success the Wrote marks are cleared, since those changes are
// now part of what a rollback returns to. On failure the fault is read first, then the managers
// are reloaded, and the fault becomes LastError.
bool TSingleFileSystem::CommitPager() {
  TPager& Pager = FPageFileManager->Pager();
  const bool Ok = Pager.Commit();
  FPendingWrites = false;
  if (!Ok) {
    // The pager rolled back; the managers follow it.
    const TPagerFault Fault = Pager.Fault();
    ReloadState();
    ReportPagerFault(Fault);
    return false;
  }
  if (FHandles)
    for (const auto& H : FHandles->Ptrs()) H->Wrote = false;
  return true;
}

// A full disk goes through ReportFailure, which also calls OnDiskFull; the other faults only set
// LastError. None leaves LastError as it was.
void TSingleFileSystem::ReportPagerFault(TPagerFault Fault) {
  switch (Fault) {
    case TPagerFault::DiskFull: ReportFailure(ToCode(TResultCode::ContainerFull)); break;
    case TPagerFault::Busy: LastError = ToCode(TResultCode::InUse); break;
    case TPagerFault::Io: LastError = ToCode(TResultCode::DataWrite); break;
    case TPagerFault::Broken: LastError = ToCode(TResultCode::Unfinished); break;
    case TPagerFault::None: break;
  }
}

// Goes back to the last commit, so earlier handle writes that were still pending are lost with the
// failed operation. Inside an update this removes what the update did so far, hence FDoomed:
// further changes are refused until it ends.
void TSingleFileSystem::RollbackToCommit() {
  FPageFileManager->Pager().Rollback();
  ReloadState();
  FPendingWrites = false;
  if (FUpdateDepth > 0) FDoomed = true;
}

// Changing operations ask this before they open a scope. True means the change must not start, and
// LastError then holds the reason.
bool TSingleFileSystem::RefuseChange() {
  if (FUnusable) {
    LastError = ToCode(TResultCode::DataWrite);
    return true;
  }
  if (!FDoomed) return false;
  // Whatever it did would be thrown away by the update's Commit.
  LastError = FDoomError != 0 ? FDoomError : ToCode(TResultCode::DataWrite);
  return true;
}

// Rebuilds the managers from the pages as they stand now. The new set is complete before the first
// old manager is replaced, so a raise midway never leaves a mixture. The current directory is
// carried over by its path and looked up again in the new directory.
void TSingleFileSystem::ReloadState() {
  // New managers first: the old ones stay if the container cannot be read.
  std::unique_ptr<TFreeSpaceManager> Fsm;
  std::unique_ptr<TDIRManager> Dir;
  std::unique_ptr<TUserFilePageMapManager> Maps;
  if (!FDIRManager || !FHandles || FUnusable) return;  // still being made, or given up
  bool Loaded = false;
  try {
    if (FPageFileManager->LoadHeader()) {
      Fsm = std::make_unique<TFreeSpaceManager>(*FPageFileManager);
      Dir = std::make_unique<TDIRManager>(*FPageFileManager, *Fsm);
      Dir->UpdateAccessTime = FUpdateAccessTime;
      Maps = std::make_unique<TUserFilePageMapManager>(*FPageFileManager, *Fsm);
      Loaded = true;
    }
  } catch (...) {
  }
  if (!Loaded) {
    // The old managers may hold the change just rolled back: nothing may
    // be written or read through them any more.
    FUnusable = true;
    FHandles->SetSize(0);
    FPendingWrites = false;
    return;
  }
  const std::string Current = FDIRManager->GetCurrentDir();
  // Assigned in this order, each old manager is gone before the old free-space manager on which it
  // was built.
  FPageMapManager = std::move(Maps);
  FDIRManager = std::move(Dir);
  FFreeSpaceManager = std::move(Fsm);
  FDIRManager->ChangeDir(Current);
  // A handle on a file the rolled-back change made or wrote is gone with it.
  const std::vector<int32_t> Keys(FHandles->Keys().begin(), FHandles->Keys().end());
  // The keys were copied because Delete changes the table that is being walked.
  for (const int32_t Key : Keys) {
    const TUserFileHandle* H = FHandles->Find(Key);
    // A handle stays only if it wrote nothing since the last commit and the new directory manager
    // accepts its entry again.
    if (!H->Wrote && FDIRManager->ReopenItem(H->DirIndex)) continue;
    FHandles->Delete(Key);
  }
}

// Updates nest by counting, and the first level clears the marks of an earlier doomed one. A
// transaction already open through pending handle writes is joined, so those writes then share the
// update's fate.
void TSingleFileSystem::BeginUpdate() {
  TGuard Guard(FMutex);
  if (FUpdateDepth++ == 0) {
    FDoomed = false;
    FDoomError = 0;
    TPager& Pager = FPageFileManager->Pager();
    if (!Pager.InTransaction()) Pager.Begin();
  }
}

// Only the last level commits. After two BeginUpdate calls the first Commit lowers the depth to 1,
// writes nothing and tells whether the update still stands. A doomed update is rolled back at the
// last level and returns false, with the error that doomed it in LastError.
bool TSingleFileSystem::Commit() {
  TGuard Guard(FMutex);
  if (FUpdateDepth == 0) return false;
  if (--FUpdateDepth > 0) return !FDoomed;
  TPager& Pager = FPageFileManager->Pager();
  if (FDoomed || FUnusable) {
    FDoomed = false;
    Pager.Rollback();
    ReloadState();
    FPendingWrites = false;
    LastError = FUnusable ? ToCode(TResultCode::DataWrite) : FDoomError;
    return false;
  }
  return CommitPager();
}

// Abandons every nesting level at once. A Commit still to come from an outer level then finds the
// depth at 0 and returns false.
void TSingleFileSystem::Rollback() {
  TGuard Guard(FMutex);
  if (FUpdateDepth == 0) return;
  FUpdateDepth = 0;
  FDoomed = false;
  FPageFileManager->Pager().Rollback();
  ReloadState();
  FPendingWrites = false;
}

// Commits by finishing an empty scope: entering it joins the open transaction, or begins one, and
// leaving it commits the pending writes. Inside an update or another operation it returns true
// without writing, since the enclosing level decides.
bool TSingleFileSystem::FlushAll() {
  TGuard Guard(FMutex);
  if (FUpdateDepth > 0 || FOpDepth > 0) return true;
  if (RefuseChange()) return false;
  TUpdateScope Scope(*this);
  return Scope.Finish();
}

namespace {

// The record check passes one wrong password in 65,536. Deciphering the first
// directory page with the key and finding sound records there rules those out
// before a wrong key can encipher new pages.
bool FirstDirectoryPageIsPlausible(TPageFileManager& Pfm, const std::string& Key) {
  const TContainerHeader& H = Pfm.Header();
  // An empty directory offers nothing to judge by, so the password record's own check has to do.
  if (H.DIRPageCount <= 0 || H.DIRItemCount <= 0) return true;
  // Records do not cross page ends, so only whole ones are read. With records of R bytes and 3R +
  // 10 data bytes in a page, PerPage is 3 and Bytes is 3R.
  const int32_t PerPage = Pfm.PageDataSize() / static_cast<int32_t>(kDirRecordSize);
  const int32_t Bytes = PerPage * static_cast<int32_t>(kDirRecordSize);
  TPageRecord Page;
  Pfm.InitPage(Page);
  bool Readable = false;
  try {
    Readable = Pfm.ReadPage(Page, H.FirstDIRPageNo, Bytes, Key, true);
  } catch (const Exception&) {
    Readable = false;
  }
  // A page that cannot be read or deciphered is damage, not a verdict on the
  // password (its checksum covers the enciphered bytes): loading the
  // directory reports it.
  const bool Judged = Readable && Pfm.DecodeBuffer(Page.pData, Bytes, Key, Page.EncryptionType);
  bool Ok = true;
  for (int32_t I = 0; Judged && Ok && I < std::min(PerPage, H.DIRItemCount); ++I) {
    const uint8_t* R = Page.pData + static_cast<size_t>(I) * kDirRecordSize;
    TDirRecord Record;
    DecodeDirRecord({R, kDirRecordSize}, Record);
    bool NameEnds = std::memchr(R + kDirNameOffset, 0, kDirNameSize) != nullptr;
    // The three flags must be 0 or 1, the name must end within its field, and the parent must be
    // the root or an existing record number. With DIRItemCount 5, parents from -1 to 4 pass.
    Ok = Record.IsDirectory <= 1 && Record.Deleted <= 1 && Record.HasPassword <= 1 && NameEnds &&
         Record.ParentID >= -1 && Record.ParentID < H.DIRItemCount;
  }
  // The buffer may hold deciphered directory records, so it is wiped before it is given back.
  SecureWipe(Page.pData, static_cast<size_t>(Pfm.PageDataSize()));
  TPageFileManager::FreePage(Page);
  return Ok;
}

}  // namespace

namespace {

// A container that is not encrypted accepts whatever password is given. Otherwise the password
// record and the first directory page must both agree. The key exists only for this test and is
// wiped once the answer is known.
bool CheckPasswordWith(const std::string& FileName, const std::string& Password, const TContainerSettings& Settings) {
  std::unique_ptr<TPageFileManager> Manager = OpenManager(FileName, kModeReadOnly, Password, {}, {}, Settings);
  TPageFileManager& Check = *Manager;
  if (Check.Header().Encrypted == 0) return true;
  std::string Key;
  bool Ok = VerifyPassword(Check.Header().PasswordRecord, Password, Key) && FirstDirectoryPageIsPlausible(Check, Key);
  WipeString(Key);
  return Ok;
}

}  // namespace

bool CheckContainerPassword(const std::string& FileName, const std::string& Password) {
  return CheckPasswordWith(FileName, Password, {});
}

// The question is read from the header, which can be opened without the password. A container
// without one gives an empty text.
std::string ContainerPasswordQuestion(const std::string& FileName, const TContainerSettings& Settings) {
  std::unique_ptr<TPageFileManager> Manager = OpenManager(FileName, kModeReadOnly, {}, {}, {}, Settings);
  const TContainerHeader& H = Manager->Header();
  return H.Encrypted != 0 ? RecordQuestion(H.PasswordRecord) : std::string();
}

// Asks the OnPassword handler when there is one, else the terminal. The terminal works on a copy,
// so a cancelled entry leaves Password as it was. After the swap Entered holds the former text,
// and the wipe clears that.
void TSingleFileSystem::AskPassword(const std::string& FileName, std::string& Password, bool& Cancel) {
  TGuard Guard(FMutex);
  if (OnPassword) {
    OnPassword(*this, FileName, Password, Cancel);
    return;
  }
  std::string Entered = Password;
  bool Confirmed = ReadPasswordFromTerminal("Password for \"" + FileName + "\"", "Enter password: ", Entered);
  Cancel = !Confirmed;
  if (Confirmed) Password.swap(Entered);
  WipeString(Entered);
}

// ---- handles ----

TUserFileHandle* TSingleFileSystem::FindHandle(int32_t Handle) const {
  return FHandles->Find(Handle);
}

// Chooses the cipher and key for a file's pages. A password on the file itself takes precedence:
// its pages are enciphered under the handle's key and not under the container's. The result is a
// reference, possibly into the handle, so it must not be used after the handle is gone.
const std::string& TSingleFileSystem::DataKey(const TUserFileHandle& H, const TDirRecord& Record,
                                              uint8_t& EncryptionType) const {
  static const std::string kNoKey;
  if (Record.HasPassword != 0) {
    EncryptionType = kEncryptionRijndael;
    return H.Key;
  }
  EncryptionType = Encrypted() ? kEncryptionRijndael : kEncryptionNone;
  return Encrypted() ? FPageFileManager->PageKey() : kNoKey;
}

namespace {

// Whether a data page read for a file may hand out its bytes. Context: the
// file's encryption type.
int32_t DataPageVerdict(const TPageRecord& Page, int32_t DataSize, const void* Context) {
  // For a file without encryption the page's type is not looked at; the checks below concern
  // enciphered files.
  const uint8_t EncryptionType = *static_cast<const uint8_t*>(Context);
  if (EncryptionType == kEncryptionNone || (Page.PageType == kPageTypeUserData && Page.EncryptionType == EncryptionType))
    return 0;
  // The page map writes the empty pages of a grown file plain, also where the
  // file is enciphered. Any other plain or foreign page here is damage: its
  // stored bytes would pass for content.
  const uint8_t* Data = Page.pData;
  const bool EmptyPage = Page.PageType == kPageTypeUserData && Page.EncryptionType == kEncryptionNone &&
                         std::all_of(Data, Data + DataSize, [](uint8_t B) { return B == 0; });
  return ToCode(EmptyPage ? TResultCode::Ok : TResultCode::Decipher);
}

}  // namespace

// Reads one page through the page file manager and applies the same verdict that ReadDataPages
// gets for whole runs. On false the reason is in LastError.
bool TSingleFileSystem::ReadDataPage(TPageRecord& Page, int32_t PageNo, const std::string& Key,
                                     uint8_t EncryptionType) {
  if (!FPageFileManager->ReadPage(Page, PageNo, -1, Key)) {
    LastError = FPageFileManager->LastError();
    return false;
  }
  if (const int32_t Code = DataPageVerdict(Page, FPageFileManager->PageDataSize(), &EncryptionType); Code != 0) {
    LastError = Code;
    return false;
  }
  return true;
}

void TSingleFileSystem::ReportFailure(int32_t Code) {
  // LastError is set first, so that the handler can already read it.
  LastError = Code;
  if (Code == ToCode(TResultCode::ContainerFull) && OnDiskFull) OnDiskFull(*this);
}

// Returns a directory index or a negative code, not a handle. An entry of the same name is deleted
// first; DeleteFile refuses one that is open or a folder that still has children, and that gives
// CannotReplace. The methods called here take the mutex again, so it has to be re-entrant.
int32_t TSingleFileSystem::FileCreate(const std::string& Name, const std::string& Password,
                                      const std::string& Question, const std::string& Answer) {
  TGuard Guard(FMutex);
  if (RefuseChange()) return LastError;
  TUpdateScope Scope(*this);
  if (FileExists(Name) && !DeleteFile(Name)) {
    Scope.Finish();
    return ToCode(TResultCode::CannotReplace);
  }
  int32_t Index = FDIRManager->CreateFileItem(Name, Password, Question, Answer);
  if (Index < 0) ReportFailure(FDIRManager->LastError);
  // The entry is gone when the scope failed, so its index must not be returned. A negative code
  // takes its place even if LastError holds none.
  if (!Scope.Finish() && Index >= 0) return LastError < 0 ? LastError : ToCode(TResultCode::ContainerFull);
  return Index;
}

// Creates the entry if asked, finds it, and checks its password, prompting when that does not fit.
// The directory manager then counts the opening and supplies the file's key. The handle enters the
// table only after the scope has finished, so a failed change leaves no handle behind.
int32_t TSingleFileSystem::FileOpen(const std::string& Name, int32_t Mode, const std::string& Password,
                                    const std::string& Question, const std::string& Answer) {
  TGuard Guard(FMutex);
  // The prompt writes into this copy, and the guard below wipes it on each way out.
  std::string Pass = Password;
  TWipeOnExit WipePass(Pass);
  // An opening counts itself in the directory (and may write the access time).
  if (RefuseChange()) return ToCode(TResultCode::NotFound);
  TUpdateScope Scope(*this);
  if (Mode == kModeCreate) {
    // A name open elsewhere is refused: rewriting it would change what that handle reads.
    const int32_t Created = FileCreate(Name, Password, Question, Answer);
    if (Created < 0) {
      Scope.Finish();
      return Created;
    }
  }
  // The name is resolved once; a password prompt (which runs caller code) makes it look again.
  int32_t Found = Mode == kModeCreate ? -1 : FDIRManager->FindItem(Name);
  bool Asked = false;
  // Found is -1 for an entry just created, which skips the prompt. A name that was not found is
  // negative too and goes on to OpenItemAt.
  if (Found >= 0 && !FDIRManager->CheckPasswordAt(Found, Pass)) {
    // Cancel starts as true, so a handler that sets nothing ends the loop instead of being asked
    // forever. A fitting password is accepted even if Cancel is set with it.
    bool Cancel = true;
    bool Passed = false;
    Asked = true;
    do {
      AskPassword(Name, Pass, Cancel);
      Passed = FDIRManager->CheckPassword(Name, Pass);
    } while (!Cancel && !Passed);
    if (!Passed) {
      Scope.Finish();
      return ToCode(TResultCode::NotFound);
    }
  }
  auto H = std::make_unique<TUserFileHandle>();
  const int32_t Index = Mode == kModeCreate || Asked ? FDIRManager->OpenItem(Name, Pass, H->Key)
                                                     : FDIRManager->OpenItemAt(Found, Pass, H->Key);
  if (Index < 0) {
    Scope.Finish();
    return Index;
  }
  if (!Scope.Finish()) return ToCode(TResultCode::NotFound);  // the rollback took the opening's count with it
  if (!H->Key.empty()) H->KeyHold = std::make_unique<TPageKeyHold>(H->Key);
  H->DirIndex = Index;
  H->Mode = Mode;
  int32_t Handle = FHandles->NextKey();
  FHandles->Add(Handle, std::move(H));
  return Handle;
}

// The directory manager is told first, because DirIndex goes away with the handle. An unknown
// handle is ignored. The flush commits what other handles have pending as well, not just this
// one's writes.
void TSingleFileSystem::FileClose(int32_t Handle) {
  TGuard Guard(FMutex);
  TUserFileHandle* H = FindHandle(Handle);
  if (H == nullptr) return;
  FDIRManager->CloseItem(H->DirIndex);
  FHandles->Delete(Handle);
  // What the handles wrote becomes durable here (outside an update).
  if (FPendingWrites) FlushAll();
}

// Serves FileRead and FileReadAt and leaves the handle's position alone. Done counts the bytes
// that arrived even when a later page fails, while the result is then the negative code. FileRead
// goes by Done and returns the part that was read; FileReadAt passes on the code.
int32_t TSingleFileSystem::ReadAtPosition(TUserFileHandle& H, int64_t Position, void* Buffer, int32_t Count,
                                          int64_t& Done) {
  Done = 0;
  TDirRecord Record = FDIRManager->GetItem(H.DirIndex);
  if (Position >= Record.Size) return 0;
  // Position + Count could pass INT64_MAX after a seek near the top.
  const int64_t N = std::min<int64_t>(Count, Record.Size - Position);
  TIntegerArray Pages(0, 10, 25);
  FPageMapManager->GetPageList(Record, false, Pages, N, Position);
  if (Pages.ItemCount() == 0) RaiseError(kFileReadWhere, "no pages were found by UFM.");

  uint8_t EncryptionType = 0;
  const std::string& Key = DataKey(H, Record, EncryptionType);
  const int32_t DataSize = FPageFileManager->PageDataSize();
  // A large read takes its end pages past the cache, like its whole pages:
  // caching them would fill the cache with a page from every call. Small
  // reads (headers, small files) keep the cache and its read-ahead.
  const bool Large = N >= int64_t{kLargeReadPages} * DataSize;
  if (!FPartialPage) FPartialPage = std::make_unique<uint8_t[]>(static_cast<size_t>(DataSize));
  TPageRecord Page;
  auto* Out = static_cast<uint8_t*>(Buffer);
  int32_t Failure = 0;
  for (int32_t I = 0; I < Pages.ItemCount() && Done < N;) {
    // Only the first page can start at an offset. With 4000 data bytes per page, reading 9000
    // bytes from position 5000 starts at offset 1000 and takes chunks of 3000, 4000 and 2000. The
    // middle one is a whole page and is read directly into the caller's buffer.
    int32_t Offset = I == 0 ? static_cast<int32_t>(Position % DataSize) : 0;
    int32_t Chunk = static_cast<int32_t>(std::min<int64_t>(DataSize - Offset, N - Done));
    if (Offset == 0 && Chunk == DataSize) {
      // Whole pages go straight into the caller's buffer.
      const auto Whole = static_cast<int32_t>(std::min<int64_t>((N - Done) / DataSize, Pages.ItemCount() - I));
      const int32_t Got = FPageFileManager->ReadDataPages(Pages.Items().subspan(static_cast<size_t>(I), static_cast<size_t>(Whole)),
                                                          Out + Done, Key, DataPageVerdict, &EncryptionType);
      Done += static_cast<int64_t>(Got) * DataSize;
      I += Got;
      // Fewer pages than asked for means that the next one failed. Those before it are already
      // counted in Done.
      if (Got < Whole) {
        LastError = FPageFileManager->LastError();
        Failure = LastError;
        break;
      }
      continue;
    }
    const uint8_t* From = nullptr;
    if (Large) {
      if (FPageFileManager->ReadDataPages(Pages.Items().subspan(static_cast<size_t>(I), 1), FPartialPage.get(), Key,
                                          DataPageVerdict, &EncryptionType) != 1) {
        LastError = FPageFileManager->LastError();
        Failure = LastError;
        break;
      }
      From = FPartialPage.get();
    } else {
      Page.pData = FPartialPage.get();
      if (!ReadDataPage(Page, Pages[I], Key, EncryptionType)) {
        Failure = LastError;
        break;
      }
      From = Page.pData;
    }
    std::memcpy(Out + Done, From + Offset, static_cast<size_t>(Chunk));
    Done += Chunk;
    ++I;
  }
  TPageFileManager::FreePage(Page);
  return Failure < 0 ? Failure : static_cast<int32_t>(Done);
}

int32_t TSingleFileSystem::FileRead(int32_t Handle, void* Buffer, int32_t Count) {
  TGuard Guard(FMutex);
  LastError = ToCode(TResultCode::Ok);
  TUserFileHandle* H = FindHandle(Handle);
  if (H == nullptr || Count <= 0 || H->Position < 0) return 0;
  int64_t Done = 0;
  ReadAtPosition(*H, H->Position, Buffer, Count, Done);
  H->Position += Done;
  return static_cast<int32_t>(Done);
}

// Reads without moving the handle's position. Failures come back as the result and LastError is
// put back, so a call here does not disturb the state of someone reading through FileRead.
int32_t TSingleFileSystem::FileReadAt(int32_t Handle, int64_t Offset, void* Buffer, int32_t Count) {
  TGuard Guard(FMutex);
  TUserFileHandle* H = FindHandle(Handle);
  if (H == nullptr) return ToCode(TResultCode::UnknownHandle);
  if (Offset < 0 || Count < 0) return ToCode(TResultCode::BadSize);
  if (Count == 0) return 0;
  const int32_t Kept = LastError;
  int64_t Done = 0;
  const int32_t Result = ReadAtPosition(*H, Offset, Buffer, Count, Done);
  LastError = Kept;
  return Result;
}

int32_t TSingleFileSystem::FileWrite(int32_t Handle, const void* Buffer, int32_t Count) {
  return FileWrite(Handle, Buffer, Count, std::vector<int64_t>{});
}

// Writes at the handle's position. The page map supplies the pages, appending some where the file
// grows, then each page is filled and written, and last the record gets its new size and time. The
// transaction stays open, so the bytes become durable with a later commit. GrowEnds is handed to
// the page map for its choice of pages.
int32_t TSingleFileSystem::FileWrite(int32_t Handle, const void* Buffer, int32_t Count,
                                     const std::vector<int64_t>& GrowEnds) {
  TGuard Guard(FMutex);
  LastError = ToCode(TResultCode::Ok);
  TUserFileHandle* H = FindHandle(Handle);
  if (H == nullptr || Count <= 0 || H->Position < 0) return 0;
  // Keeps Position + Count within the int64 range for the sums that follow.
  if (H->Position > INT64_MAX - Count) return 0;
  if (RefuseChange()) return 0;
  TUpdateScope Scope(*this, true);
  H->Wrote = true;
  TDirRecord Record = FDIRManager->GetItem(H->DirIndex);
  TIntegerArray Pages(0, 10, 25);
  // Pages from this index on were appended for this write; those before it already belonged to the
  // file.
  int32_t FirstFresh = 0;
  if (!FPageMapManager->GetPagesForWrite(Record, Pages, Count, H->Position, FirstFresh, GrowEnds)) {
    ReportFailure(FPageMapManager->LastError());
    // This can roll back to the last commit. Such a rollback also drops this handle, because Wrote
    // is set, so H must not be used afterwards.
    Scope.Finish(false);
    return 0;
  }
  if (Pages.ItemCount() == 0) {
    Scope.Finish();
    return 0;
  }

  uint8_t EncryptionType = 0;
  const std::string& Key = DataKey(*H, Record, EncryptionType);
  const int32_t DataSize = FPageFileManager->PageDataSize();
  TPageRecord Page;
  FPageFileManager->InitPage(Page);
  const auto* In = static_cast<const uint8_t*>(Buffer);
  int64_t Done = 0;
  for (int32_t I = 0; I < Pages.ItemCount() && Done < Count; ++I) {
    int32_t Offset = I == 0 ? static_cast<int32_t>(H->Position % DataSize) : 0;
    int32_t Chunk = static_cast<int32_t>(std::min<int64_t>(DataSize - Offset, Count - Done));
    // A fresh page gets zeros behind its data, a partly covered old page is read first so that the
    // bytes around the write survive, and a fully covered one is simply overwritten. With 4000
    // data bytes per page, 1000 bytes at position 3500 put 500 at offset 3500 and 500 at offset 0
    // of the next page, followed by 3500 zeros if that page is fresh.
    if (I >= FirstFresh) {
      // A page appended for this write holds nothing yet (Offset is 0 here).
      if (Chunk < DataSize) std::memset(Page.pData + Chunk, 0, static_cast<size_t>(DataSize - Chunk));
    } else if (Offset != 0 || Chunk < DataSize) {
      if (!ReadDataPage(Page, Pages[I], Key, EncryptionType)) break;
    }
    std::memcpy(Page.pData + Offset, In + Done, static_cast<size_t>(Chunk));
    // The header fields are set for each page, because the one record is reused and ReadDataPage
    // may have filled it from an older page.
    Page.NextPageNo = -1;
    Page.PageType = kPageTypeUserData;
    Page.EncryptionType = EncryptionType;
    Page.ChecksumType = 0;
    Page.Reserved.fill(0);
    if (!FPageFileManager->WritePage(Page, Pages[I], -1, Key)) {
      LastError = FPageFileManager->LastError();
      break;
    }
    Done += Chunk;
  }
  TPageFileManager::FreePage(Page);
  H->Position += Done;
  // A write inside the file never shortens it. With Size 10000, ending at 9000 keeps 10000, while
  // ending at 12000 makes it 12000.
  if (H->Position > Record.Size || Record.Size == 0) Record.Size = H->Position;
  Record.LastWriteTime = NowFileTime();
  FDIRManager->WriteItem(H->DirIndex, Record);
  // A failed page write takes the whole change back, this write with it.
  if (!Scope.Finish(FPageFileManager->Pager().Fault() == TPagerFault::None)) return 0;
  return static_cast<int32_t>(Done);
}

// Origin 0 counts from the start, 1 from the current position and 2 from the end; another value
// leaves the position as it is. The result may be negative and is stored like that. An unknown
// handle returns 0.
int64_t TSingleFileSystem::FileSeek(int32_t Handle, int32_t Origin, int64_t Offset) {
  TGuard Guard(FMutex);
  TUserFileHandle* H = FindHandle(Handle);
  if (H == nullptr) return 0;
  // Not checked against the size; a sum past the int64 range stops at its end.
  auto Add = [](int64_t A, int64_t B) {
    int64_t Sum = 0;
    // A sum can only overflow when both operands have the same sign, so the sign of B tells which
    // end was passed.
    if (__builtin_add_overflow(A, B, &Sum)) Sum = B < 0 ? INT64_MIN : INT64_MAX;
    return Sum;
  };
  switch (Origin) {
    case 0: H->Position = Offset; break;
    case 1: H->Position = Add(H->Position, Offset); break;
    case 2: H->Position = Add(FDIRManager->GetItem(H->DirIndex).Size, Offset); break;
    default: break;
  }
  return H->Position;
}

// Grows or cuts the file to NewSize. Like FileWrite it leaves the transaction open, so the new
// size is durable only after a later commit.
int64_t TSingleFileSystem::FileSetSize(int32_t Handle, int64_t NewSize) {
  TGuard Guard(FMutex);
  TUserFileHandle* H = FindHandle(Handle);
  if (H == nullptr) return ToCode(TResultCode::UnknownHandle);
  if (NewSize < 0) return ToCode(TResultCode::BadSize);
  if (RefuseChange()) return LastError;
  TUpdateScope Scope(*this, true);
  H->Wrote = true;
  TDirRecord Record = FDIRManager->GetItem(H->DirIndex);
  if (!FPageMapManager->SetSize(Record, true, NewSize)) {
    ReportFailure(FPageMapManager->LastError());
    Scope.Finish(false);
    return LastError;
  }
  Record.Size = NewSize;
  Record.LastWriteTime = NowFileTime();
  FDIRManager->WriteItem(H->DirIndex, Record);
  if (!Scope.Finish()) return LastError < 0 ? LastError : ToCode(TResultCode::ContainerFull);
  // The position moves only after success, because a rollback in Finish drops this handle and H
  // with it.
  H->Position = NewSize;
  return NewSize;
}

bool TSingleFileSystem::HasLiveChildren(int32_t Index) {
  std::vector<TEntryInfo> Children;
  // One child settles the question, so no more than one is asked for.
  ListChildren(Index, Children, 1);
  return !Children.empty();
}

// Gives the data pages back and marks the record as deleted, but leaves it in its place, so the
// numbers of other records stay valid. A name not found, the root and an entry that is open are
// refused.
bool TSingleFileSystem::DeleteFile(const std::string& Name) {
  TGuard Guard(FMutex);
  int32_t Index = FDIRManager->FindItem(Name);
  if (Index < 0 || FDIRManager->OpenCount(Index) >= 1) return false;
  TDirRecord Record = FDIRManager->GetItem(Index);
  // A folder that still holds entries stays: its children would be orphaned.
  if (Record.IsDirectory != 0 && HasLiveChildren(Index)) return false;
  if (RefuseChange()) return false;
  TUpdateScope Scope(*this);
  Record.Deleted = 1;
  Record.LastWriteTime = NowFileTime();
  Record.LastAccessTime = Record.LastWriteTime;
  FPageMapManager->SetSize(Record, true, 0);
  Record.Size = 0;
  FDIRManager->WriteItem(Index, Record);
  return Scope.Finish();
}

bool TSingleFileSystem::FileExists(const std::string& Name) {
  TGuard Guard(FMutex);
  return !FUnusable && FDIRManager->FindItem(Name) >= 0;
}

int32_t TSingleFileSystem::FileSetAttr(const std::string& Name, int32_t Attributes) {
  TGuard Guard(FMutex);
  int32_t Index = FDIRManager->FindItem(Name);
  if (Index < 0) return ToCode(TResultCode::NotFound);
  if (RefuseChange()) return ToCode(TResultCode::NotFound);
  TUpdateScope Scope(*this);
  TDirRecord Record = FDIRManager->GetItem(Index);
  Record.Attributes = Attributes;
  FDIRManager->WriteItem(Index, Record);
  return ToCode(Scope.Finish() ? TResultCode::Ok : TResultCode::NotFound);
}

// The DOS value is in local time, and one that does not convert is refused before a scope opens. A
// later write through the handle stores the current time again, so the date has to be set after
// the contents.
int32_t TSingleFileSystem::FileSetDate(int32_t Handle, int32_t DosDateTime) {
  TGuard Guard(FMutex);
  TUserFileHandle* H = FindHandle(Handle);
  if (H == nullptr) return ToCode(TResultCode::NotFound);
  int64_t Utc = 0;
  if (!LocalDosDateTimeToFileTime(DosDateTime, Utc)) return ToCode(TResultCode::NotFound);
  if (RefuseChange()) return ToCode(TResultCode::NotFound);
  TUpdateScope Scope(*this);
  TDirRecord Record = FDIRManager->GetItem(H->DirIndex);
  Record.LastWriteTime = Utc;
  FDIRManager->WriteItem(H->DirIndex, Record);
  return ToCode(Scope.Finish() ? TResultCode::Ok : TResultCode::NotFound);
}

int32_t TSingleFileSystem::RenameFile(const std::string& OldName, const std::string& NewName) {
  TGuard Guard(FMutex);
  const int32_t Index = FDIRManager->FindItem(OldName);
  if (Index < 0) return ToCode(TResultCode::NotFound);
  if (FDIRManager->OpenCount(Index) >= 1) return ToCode(TResultCode::EntryOpen);
  // FindItem has three kinds of answer: 0 or more is an entry, -1 is the root, and a lower value
  // means the name is free. Finding the entry itself is allowed, so it can take a new spelling
  // that still leads to it.
  const int32_t Taken = NewName.empty() ? ToCode(TResultCode::NoSuchName) : FDIRManager->FindItem(NewName);
  if (Taken >= 0 && Taken != Index) return ToCode(TResultCode::Exists);
  if (Taken == -1) return ToCode(TResultCode::BadName);  // the root
  if (RefuseChange()) return LastError;
  TUpdateScope Scope(*this);
  const int32_t Result = FDIRManager->RenameItem(Index, NewName);
  // A refused name has written nothing, so there is nothing to take back.
  if (!Scope.Finish()) return LastError < 0 ? LastError : ToCode(TResultCode::ContainerFull);
  return Result;
}

int32_t TSingleFileSystem::SetLastWriteTime(const std::string& Name, int64_t FileTime) {
  TGuard Guard(FMutex);
  const int32_t Index = FDIRManager->FindItem(Name);
  if (Index < 0) return ToCode(TResultCode::NotFound);
  if (RefuseChange()) return ToCode(TResultCode::NotFound);
  TUpdateScope Scope(*this);
  TDirRecord Record = FDIRManager->GetItem(Index);
  // Two-second steps, rounded down also before 1601.
  constexpr int64_t kStep = 2 * kFileTimeTicksPerSecond;
  // The inner sum makes the remainder non-negative. With a step of 20, 50 becomes 40. For -10 the
  // remainder is -10, the added step turns it into 10, and the result is -20 rather than 0.
  Record.LastWriteTime = FileTime - ((FileTime % kStep) + kStep) % kStep;
  FDIRManager->WriteItem(Index, Record);
  return ToCode(Scope.Finish() ? TResultCode::Ok : TResultCode::NotFound);
}

std::string TSingleFileSystem::GetCurrentDir() {
  TGuard Guard(FMutex);
  return FDIRManager->GetCurrentDir();
}

bool TSingleFileSystem::ChangeDir(const std::string& Path) {
  TGuard Guard(FMutex);
  return !FUnusable && FDIRManager->ChangeDir(Path);
}

bool TSingleFileSystem::ForceDirectories(const std::string& Path) {
  TGuard Guard(FMutex);
  if (RefuseChange()) return false;
  TUpdateScope Scope(*this);
  if (FDIRManager->ForceDirectories(Path)) return Scope.Finish();
  ReportFailure(FDIRManager->LastError);
  // What it made before failing stays, as it always has.
  Scope.Finish();
  return false;
}

// ---- listing ----

namespace {

TEntryInfo DescribeRecord(int32_t Index, const TDirRecord& R, std::string Path) {
  TEntryInfo E;
  E.Index = Index;
  E.Name = std::string(RecordName(R));
  E.Path = std::move(Path);
  E.IsDirectory = R.IsDirectory != 0;
  E.HasPassword = R.HasPassword != 0;
  E.Size = R.Size;
  E.CreationTime = R.CreationTime;
  E.LastWriteTime = R.LastWriteTime;
  E.LastAccessTime = R.LastAccessTime;
  E.Attributes = R.Attributes;
  E.ParentID = R.ParentID;
  return E;
}

}  // namespace

void TSingleFileSystem::ListChildren(int32_t Folder, std::vector<TEntryInfo>& Entries, size_t Limit) {
  const TDIRArray& Items = FDIRManager->Items();
  std::vector<int32_t> Children = Items.LiveChildren(Folder, Limit);
  std::vector<std::string> Paths = Items.BuildChildPaths(Folder, Children);
  Entries.reserve(Entries.size() + Children.size());
  for (size_t I = 0; I < Children.size(); ++I)
    Entries.push_back(DescribeRecord(Children[I], Items.ReadItem(Children[I]), std::move(Paths[I])));
}

bool TSingleFileSystem::ListFolder(const std::string& Path, std::vector<TEntryInfo>& Entries) {
  TGuard Guard(FMutex);
  Entries.clear();
  if (FUnusable) return false;
  // An empty path means the current folder. The root is -1, so only a value below that means not
  // found; a name that leads to a file is refused as well.
  int32_t Folder = Path.empty() ? FDIRManager->CurrentDirIndex() : FDIRManager->FindItem(Path);
  if (Folder < -1) return false;
  if (Folder >= 0 && FDIRManager->GetItem(Folder).IsDirectory == 0) return false;
  ListChildren(Folder, Entries, SIZE_MAX);
  return true;
}

bool TSingleFileSystem::GetEntryInfo(const std::string& Path, TEntryInfo& Info) {
  TGuard Guard(FMutex);
  if (FUnusable) return false;
  int32_t Index = FDIRManager->FindItem(Path);
  if (Index < 0) return false;
  Info = DescribeRecord(Index, FDIRManager->GetItem(Index), FDIRManager->Items().BuildPath(Index));
  return true;
}

// Lets a caller go through the directory by number, from 0 to ItemCount - 1. Deleted records keep
// their numbers and give false, so false does not mean that the end was reached.
bool TSingleFileSystem::GetEntryInfoAt(int32_t Index, TEntryInfo& Info) {
  TGuard Guard(FMutex);
  if (FUnusable || Index < 0 || Index >= FDIRManager->ItemCount()) return false;
  const TDirRecord Record = FDIRManager->GetItem(Index);
  if (Record.Deleted != 0) return false;
  Info = DescribeRecord(Index, Record, FDIRManager->Items().BuildPath(Index));
  return true;
}

// ---- import ----

struct TSingleFileSystem::TImportEntry {
  std::string Name;          // in the code page; empty for a folder entry
  std::string DiskName;      // the same as on disk
  std::string Relative;      // container syntax, with a trailing "\\" (empty at the root)
  std::string DiskRelative;  // the same on disk, with "/"
  bool Refused = false;      // the disk name may not be stored (CheckEntryName)
};

// Lists what is to be imported, depth first, and stores nothing itself. A folder's entry has an
// empty Name and comes before those of its contents, so the folder is made even when it is empty.
// The mask applies to folders too: with "*.txt" a subfolder is entered only if its own name
// matches.
void TSingleFileSystem::ScanFolder(const std::string& Root, const std::string& Relative,
                                   const std::string& DiskRelative, const std::string& Mask, int32_t AttributeMask,
                                   bool Recurse, std::vector<TImportEntry>& Entries) {
  Abort = 0;
  std::vector<TDiskEntry> Found;
  if (!ListDiskFolder(Root + DiskRelative, Found)) return;
  for (const TDiskEntry& E : Found) {
    // The platform's search lists only entries whose hidden, system, volume
    // and directory bits the mask allows, and only names matching the mask.
    if ((E.Attributes & kScanFilterAttrs & ~AttributeMask) != 0) continue;
    if (!MatchesMask(E.Name, Mask, true)) continue;
    std::string Stored;
    const bool Refused = CheckEntryName(E.Name, *FCodePage, Stored) != TNameRefusal::None;
    if (!E.IsDirectory()) {
      // A refused name is listed as well, so that ImportFiles stops at it with BadName instead of
      // passing over it in silence.
      Entries.push_back({Stored, E.Name, Relative, DiskRelative, Refused});
    } else if (Recurse) {
      // The two paths grow side by side. Inside docs a folder named new gives "docs\new\" for the
      // container and "docs/new/" for the disk.
      Entries.push_back({std::string(), E.Name, Relative + Stored + "\\", DiskRelative + E.Name + "/", Refused});
      // Nothing below a folder that cannot be stored has a place to go.
      if (!Refused)
        ScanFolder(Root, Relative + Stored + "\\", DiskRelative + E.Name + "/", Mask, AttributeMask, Recurse,
                   Entries);
    }
  }
}

// Stores one listed entry. Relative counts from the current directory, which ImportFiles has
// already set to the target folder. A raise from the streams goes up to the scope in ImportFiles,
// which takes the entry back.
void TSingleFileSystem::ImportEntry(const std::string& Folder, const TImportEntry& Entry, uint8_t Policy,
                                    bool AskForPassword) {
  if (Entry.Refused) return;
  ForceDirectories(Entry.Relative);
  if (Entry.Name.empty()) return;
  std::string Target = Entry.Relative + Entry.Name;
  std::string Disk = Folder + Entry.DiskRelative + Entry.DiskName;
  if (FileExists(Target)) {
    if (Policy == kImportSkip) return;
    // Without a handler Overwrite stays false and the file is skipped. A policy that neither skips
    // nor asks replaces the entry.
    if (Policy == kImportAsk) {
      bool Overwrite = false;
      if (OnConfirmOverwrite) OnConfirmOverwrite(*this, Target, Disk, Overwrite);
      if (!Overwrite) return;
    }
  }
  CurrentFileName = Target;
  std::string Password;
  TWipeOnExit WipePassword(Password);
  if (AskForPassword) {
    bool Cancel = false;
    AskPassword(Disk, Password, Cancel);
    // Cancelling the prompt does not skip the file; it goes in without a password of its own.
    if (Cancel) WipeString(Password);
  }
  TDiskEntry DiskEntry;
  const bool HaveDiskEntry = GetDiskEntry(Disk, DiskEntry);
  {
    TFileStream Source(Disk, fmOpenRead | fmShareDenyWrite);
    // The request is for method 0, the container's default. It stays 0 unless a file with the
    // signature would be stored plain, and then it becomes 1.
    const uint8_t Method = ImportMethod(0, DefaultCompression(), StartsLikeCompressedFile(Source, Source.GetSize()));
    ImportStream(*this, Target, Source, Method, Password, [this](TStream*, double Percent) {
      if (OnFileProgress) OnFileProgress(*this, CurrentFileName, Percent);
    });
  }
  // ImportStream has closed its stream by now. Set any earlier, the time would be replaced by that
  // of the writing.
  SetImportedFileInfo(*this, Target, HaveDiskEntry, DiskEntry.Attributes, DiskEntry.ModifiedTime);
}

// Splits the source path into folder and mask, lists the entries, then stores them one at a time,
// each in a scope of its own. Returns how many were begun, the one that stopped the import
// included: if the third of five fails, the result is 3. The current directory is put back before
// returning.
int32_t TSingleFileSystem::ImportFiles(const std::string& SourcePath, const std::string& TargetFolder,
                                       int32_t AttributeMask, bool Recurse, uint8_t Policy, bool AskForPassword) {
  TGuard Guard(FMutex);
  if (RefuseChange()) return 0;
  const std::string Saved = GetCurrentDir();
  int32_t Result = 0;
  if (!TargetFolder.empty()) {
    ForceDirectories(TargetFolder);
    if (!ChangeDir(TargetFolder)) {
      ChangeDir(Saved);
      return 0;
    }
  }
  // The handler sees the present Abort value as Stop, and its answer replaces it. It can therefore
  // end the import, and it can also clear the mark left by a failed entry so that the import goes
  // on.
  auto Progress = [this](double Percent) {
    if (!OnImportProgress) return;
    bool Stop = Abort != 0;
    OnImportProgress(*this, Stop, Percent);
    Abort = Stop ? 1 : 0;
  };
  Abort = 0;
  ImportDone = 0;
  Progress(0);

  size_t Slash = SourcePath.find_last_of('/');
  std::string Folder = Slash == std::string::npos ? std::string() : SourcePath.substr(0, Slash + 1);
  std::string Mask = Slash == std::string::npos ? SourcePath : SourcePath.substr(Slash + 1);
  if (Mask.empty()) Mask = "*.*";
  if (!Folder.empty() && !DiskFolderExists(Folder)) {
    if (!TargetFolder.empty()) ChangeDir(Saved);
    return 0;
  }

  std::vector<TImportEntry> Entries;
  ScanFolder(Folder, {}, {}, Mask, AttributeMask, Recurse, Entries);
  ImportTotal = static_cast<double>(Entries.size());
  for (size_t I = 0; I < Entries.size(); ++I) {
    Result = static_cast<int32_t>(I + 1);
    try {
      // Each entry is one change: a failed one leaves nothing behind.
      TUpdateScope Scope(*this);
      ImportEntry(Folder, Entries[I], Policy, AskForPassword);
      if (!Scope.Finish()) Abort = 1;
      if (Entries[I].Refused) {
        LastError = ToCode(TResultCode::BadName);
        Abort = 1;
      }
    } catch (...) {
      // One entry failing stops the import; what was imported stays.
      Abort = 1;
    }
    ImportDone = static_cast<double>(I + 1);
    // ImportTotal is at least 1 inside this loop, so the division is defined. One of eight entries
    // is 12.5 percent and, with the default rounding to even, is reported as 12.
    Progress(std::nearbyint(ImportDone / ImportTotal * 100));
    if (Abort != 0) break;
  }
  Progress(100);
  if (!TargetFolder.empty()) ChangeDir(Saved);
  return Result;
}

// ---- compaction and passwords ----

namespace {

constexpr const char* kPasswordWhere = "TSingleFileSystem.ChangePassword";

}  // namespace

// Compaction and password changes move or rewrite pages across the container, so they need write
// access, a change that may start, and no open handles. Each missing condition raises under the
// caller's name.
void TSingleFileSystem::RequireQuietWriter(const char* Where) {
  if (ReadOnly != 0) RaiseError(Where, "the container is open for reading only.");
  if (RefuseChange()) RaiseError(Where, "the change could not be written.");
  if (FHandles->ItemCount() > 0) RaiseError(Where, "files are open.");
}

TCompactResult TSingleFileSystem::Compact() {
  TGuard Guard(FMutex);
  RequireQuietWriter(kCompactWhere);
  TUpdateScope Scope(*this);
  const TCompactResult Result = TContainerCompactor(*FPageFileManager, *FFreeSpaceManager, *FDIRManager).Run();
  // Every manager holds page numbers that may have moved.
  ReloadState();
  // Inside an update this succeeds without a commit, and the compaction then becomes durable with
  // the update's own Commit.
  if (!Scope.Finish()) RaiseError(kCompactWhere, "the change could not be written.");
  return Result;
}

int64_t TSingleFileSystem::ReclaimableBytes() {
  TGuard Guard(FMutex);
  if (FUnusable) return 0;
  return TContainerCompactor(*FPageFileManager, *FFreeSpaceManager, *FDIRManager).Reclaimable();
}

void TSingleFileSystem::RequirePassword(const std::string& OldPassword) {
  std::string Key;
  TWipeOnExit WipeKey(Key);
  // The key, not just the 16-bit check, must be the container's own.
  if (!VerifyPassword(FPageFileManager->Header().PasswordRecord, OldPassword, Key) ||
      Key != FPageFileManager->PageKey())
    RaiseError(kCreateWhere, "invalid password specified, file name = " + QuotedText(FileName));
}

// The page key stays the same: a new password record is made for it, so the header changes and no
// data page has to be rewritten. The checks and the new record come before the scope, so a raise
// from them leaves nothing to take back.
void TSingleFileSystem::ChangePassword(const std::string& OldPassword, const std::string& NewPassword,
                                       const std::string& Question, const std::string& Answer) {
  TGuard Guard(FMutex);
  RequireQuietWriter(kPasswordWhere);
  if (!Encrypted()) RaiseError(kPasswordWhere, "the container has no password.");
  RequirePassword(OldPassword);
  if (NewPassword.empty()) RaiseError(kPasswordWhere, "the new password is empty.");
  TPasswordRecord Record{};
  MakePasswordRecordForKey(Record, FPageFileManager->PageKey(), NewPassword, Question, Answer);
  TUpdateScope Scope(*this);
  FPageFileManager->Header().PasswordRecord = Record;
  FPageFileManager->SaveHeader();
  if (!Scope.Finish()) RaiseError(kPasswordWhere, "the change could not be written.");
  // The kept password changes only once the header is stored. When Finish fails, its rollback
  // loads the old header again, so nothing has to be put back by hand.
  WipeString(FPassword);
  FPassword = NewPassword;
}

// Reads the directory pages and the data pages of files under the container's key, and writes each
// back with the given encryption type. A page that cannot be read or written raises, which lets
// the caller's scope take back those already rewritten.
void TSingleFileSystem::RewriteEncryption(uint8_t EncryptionType) {
  TPageRecord Page;
  FPageFileManager->InitPage(Page);
  auto Rewrite = [&](int32_t PageNo, int32_t Size) {
    if (!FPageFileManager->ReadPage(Page, PageNo, Size))
      RaiseError(kPasswordWhere, "can not load page, pageNo = ", PageNo);
    Page.EncryptionType = EncryptionType;
    if (!FPageFileManager->WritePage(Page, PageNo, Size))
      RaiseError(kPasswordWhere, "can not save page, pageNo = ", PageNo);
  };
  for (const int32_t P : FDIRManager->DIRPageMap().Items()) Rewrite(P, FDIRManager->DIRPageBytes());
  const TDIRArray& Items = FDIRManager->Items();
  // Going by record number instead of by folder meets each live file once, wherever it lies in the
  // tree.
  for (int32_t R = 0; R < Items.ItemCount(); ++R) {
    TDirRecord Record = Items.ReadItem(R);
    // A file with a password of its own is enciphered under its own key.
    if (Record.Deleted != 0 || Record.IsDirectory != 0 || Record.HasPassword != 0 || Record.FirstMapPageNo == -1)
      continue;
    TIntegerArray Pages(0, 10, 25);
    FPageMapManager->GetPageList(Record, false, Pages, Record.Size, 0);
    for (const int32_t P : Pages.Items()) Rewrite(P, -1);
  }
  // The buffer may still hold the last page in the clear.
  SecureWipe(Page.pData, static_cast<size_t>(FPageFileManager->PageDataSize()));
  TPageFileManager::FreePage(Page);
}

// Does the work of both AddPassword and RemovePassword; Protect tells which. The pages, the header
// and the page key must agree at the end, so the old key and record are kept to restore that
// agreement after a failure.
void TSingleFileSystem::SwitchEncryption(const std::string& Key, const TPasswordRecord& Record, bool Protect) {
  std::string OldKey = FPageFileManager->PageKey();
  TWipeOnExit WipeOldKey(OldKey);
  TContainerHeader& H = FPageFileManager->Header();
  const TPasswordRecord OldRecord = H.PasswordRecord;
  TUpdateScope Scope(*this);
  bool Done = false;
  try {
    // Removing reads under the old key; adding writes under the new one.
    if (Protect) FPageFileManager->SetPageKey(Key);
    RewriteEncryption(Protect ? kEncryptionRijndael : kEncryptionNone);
    H.Encrypted = Protect ? 1 : 0;
    H.PasswordRecord = Record;
    FPageFileManager->SaveHeader();
    Done = Scope.Finish();
  } catch (const Exception&) {
    // The old values go back before the raise leaves this function, because the scope's destructor
    // then rolls back and reloads the directory, which has to be read under the old key.
    H.Encrypted = Protect ? 0 : 1;
    H.PasswordRecord = OldRecord;
    FPageFileManager->SetPageKey(OldKey);
    throw;
  }
  // Finish has already rolled back and reloaded, but with the new key still set when a password
  // was being added. The state is therefore loaded again under the old key.
  if (!Done) {
    FPageFileManager->SetPageKey(OldKey);
    ReloadState();
    RaiseError(kPasswordWhere, "the change could not be written.");
  }
  // When a password is removed, the old key had to stay until here, since the pages were read
  // under it. The cached cipher setup then follows the new state.
  FPageFileManager->SetPageKey(Protect ? Key : std::string());
  FPageKeyHold.reset();
  if (Protect) FPageKeyHold = std::make_unique<TPageKeyHold>(Key);
}

void TSingleFileSystem::RemovePassword(const std::string& OldPassword) {
  TGuard Guard(FMutex);
  RequireQuietWriter(kPasswordWhere);
  if (!Encrypted()) RaiseError(kPasswordWhere, "the container has no password.");
  RequirePassword(OldPassword);
  SwitchEncryption({}, TPasswordRecord{}, false);
  WipeString(FPassword);
}

void TSingleFileSystem::AddPassword(const std::string& NewPassword, const std::string& Question,
                                    const std::string& Answer) {
  TGuard Guard(FMutex);
  RequireQuietWriter(kPasswordWhere);
  if (Encrypted()) RaiseError(kPasswordWhere, "the container has a password already.");
  if (NewPassword.empty()) RaiseError(kPasswordWhere, "the new password is empty.");
  TPasswordRecord Record{};
  MakePasswordRecord(Record, NewPassword, Question, Answer);
  std::string Key;
  TWipeOnExit WipeKey(Key);
  // Called for the key it yields: the record was made from this same password just above.
  VerifyPassword(Record, NewPassword, Key);
  SwitchEncryption(Key, Record, true);
  WipeString(FPassword);
  FPassword = NewPassword;
}

std::string TSingleFileSystem::PasswordQuestion() const {
  TGuard Guard(FMutex);
  return Encrypted() ? RecordQuestion(FPageFileManager->Header().PasswordRecord) : std::string();
}

}  // namespace sfs
