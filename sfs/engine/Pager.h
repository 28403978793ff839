#pragma once
#ifndef SFS_INTERNAL
#error "engine header: include sfs/SingleFileSystem.h instead"
#endif
// Every page transfer of a container passes through here: a bounded cache of
// pages over the multi-part file, written back in runs of consecutive pages,
// and transactions kept by a rollback journal beside the first part
// ("NAME-journal").
//
// Inside a transaction nothing reaches the container until it is written
// back (when the cache overflows, or at Commit). Before a page that existed
// when the transaction began is first overwritten, its stored bytes go to the
// journal, and the journal is synced before the container is touched. The
// journal is made under another name and takes its own once first synced, so
// a journal that does not read whole is damaged, never a crash's torn start;
// each sync records how many records it vouches for. The container is
// synced, the journal marked committed and synced, then deleted. A journal
// left behind by a crash is rolled back before the container is read again,
// once it is bound to the container: its chain of parts and sizes, and every
// page to restore holding its old bytes or bytes this change wrote there.
// A damaged or foreign journal is kept and refused; only a deliberate
// DiscardJournal moves it aside.
//
// Outside a transaction every transfer goes straight to the host file, as
// the page file manager's callers have always seen it.

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/Memory.h"
#include "sfs/files/Env.h"
#include "sfs/files/SFSHugeFile.h"

namespace sfs {

inline constexpr const char* kJournalSuffix = "-journal";
// A new container is made under this name beside its own, then renamed.
inline constexpr const char* kNewSuffix = "-new";
inline constexpr const char* kArchiveInUseText = "archive is in use";
inline constexpr const char* kHotJournalText =
    "the archive holds an unfinished change; open it for writing to roll it back";
inline constexpr const char* kJournalFailedText = "the archive's unfinished change could not be rolled back";
// A journal set aside by DiscardJournal takes this name (and a number when taken).
inline constexpr const char* kDiscardedSuffix = "-discarded";
inline constexpr const char* kJournalDamagedText =
    "the archive's journal is damaged or belongs to another archive; it was kept and the archive was not changed "
    "(sfs recover --discard-journal sets it aside)";
inline constexpr const char* kJournalOldText =
    "the archive's journal was written by an older version of sfs; roll it back with that version, or set it aside "
    "with sfs recover --discard-journal";
inline constexpr const char* kJournalDiscardFailedText = "the archive's journal could not be set aside";

// The split of a page in ReadRun: the page header, then the data.
inline constexpr int32_t kPageRunHeaderBytes = 32;

struct TPagerSettings {
  int64_t CacheBytes = 8 << 20;  // clean and dirty pages together
  bool Sync = true;              // false: atomic against a killed process, not a power loss
  int32_t LockTimeoutMs = 5000;  // how long a writer waits for readers and other writers
};

// Why the last write-back or commit failed. Broken: a change could not be
// rolled back, or its journal must stay; no change is taken until an open
// applies the journal again.
enum class TPagerFault : uint8_t { None, Io, DiskFull, Busy, Broken };

// System calls of the pager, for benchmarks.
struct TPagerStats {
  int64_t Reads = 0;
  int64_t Writes = 0;
  int64_t Syncs = 0;
  int64_t JournalPages = 0;
};

class TPager {
 public:
  // Host must be open; Lock may be null (no other process is kept out).
  TPager(TSFSHugeFile& Host, TEnv& Env, TPartFileFactory Factory, TContainerLock* Lock, TPagerSettings Settings);
  // Rolls back a transaction still open.
  ~TPager();
  TPager(const TPager&) = delete;
  TPager& operator=(const TPager&) = delete;

  // Caching starts once the page size is known; before that transfers pass through.
  void SetPageSize(int32_t PageSize);
  int32_t PageSize() const { return FPageSize; }

  // The logical size, with the changes of the open transaction.
  int64_t Size() const { return FSize; }
  // Transfers within one page. Read raises kHugeReadError when Offset lies
  // beyond Size and returns the bytes read (short at the end or on a host
  // failure). Write extends the size as needed and returns the bytes
  // written: 0 when the manager is read-only or the transaction has failed.
  int32_t Read(int64_t Offset, uint8_t* Out, int32_t Count);
  int32_t Write(int64_t Offset, const uint8_t* In, int32_t Count);
  // Reads Count whole pages from First on, page I into Headers[I] (its first
  // kPageRunHeaderBytes bytes) and Data[I] (the rest), without keeping them
  // in the cache: pages the cache holds are copied from it (they may be newer
  // than the host), runs of the others come in one vectored read each.
  // Returns how many pages from First were read in full; it stops before a
  // page that is not wholly inside the logical size or not wholly stored,
  // and at a host failure (Read gives the exact outcome of that page).
  int32_t ReadRun(int32_t First, int32_t Count, uint8_t* const* Headers, uint8_t* const* Data);
  // Raises as the multi-part file's SetSize does (inside a transaction only
  // for a negative size or a read-only manager).
  void SetSize(int64_t NewSize);
  // Outside a transaction: the host's FlushAll (false when a part failed).
  // Inside: nothing (Commit syncs).
  bool FlushAll();

  // Pages the free-space maps hand out and take back: a page that was free
  // when the transaction began needs no copy in the journal.
  void NoteAllocated(int32_t PageNo);
  void NoteFreed(int32_t PageNo);

  bool InTransaction() const { return FInTransaction; }
  // Starts a transaction (nothing happens on disk until the first write).
  void Begin();
  // Makes the transaction durable. False when it failed: nothing of it is
  // kept, Fault() says why. A failed sync of the container rolls back and
  // keeps the journal (what the host lost cannot be known): Broken() then.
  bool Commit();
  // Drops the transaction; the container is as at its start. False when
  // the container could not be restored (the journal stays for the next open).
  bool Rollback();
  bool Broken() const { return FBroken; }
  // A write-back failed: every further write fails until Rollback.
  TPagerFault Fault() const { return FFault; }
  const TPagerStats& Stats() const { return FStats; }
  const TPagerSettings& Settings() const { return FSettings; }

 private:
  // FPageSize bytes, zero unless asked not to; owned by the pager, handed
  // back with Recycle.
  uint8_t* NewBuffer(bool Zero = true);
  void Recycle(uint8_t* Buffer);
  struct TEntry {
    uint8_t* Data = nullptr;  // FPageSize bytes from NewBuffer; zero beyond the logical end
    bool Dirty = false;
    std::list<int32_t>::iterator Lru;
  };

  TEntry* Find(int32_t PageNo);
  // The page in the cache, read from the host (or zero) when missing; null
  // when the host fails. ReadAhead may bring following pages in the same call.
  TEntry* Load(int32_t PageNo, bool ReadAhead);
  // Takes Data (from NewBuffer) as the page's buffer, or a new one.
  TEntry& Insert(int32_t PageNo, uint8_t* Data = nullptr, bool Zero = true);
  void Touch(TEntry& E, int32_t PageNo);
  void Drop(int32_t PageNo);
  void MarkDirty(TEntry& E);
  void MarkClean(TEntry& E);
  void Evict();
  // Bytes of page PageNo inside the logical size / on disk before the zero mark.
  int32_t ValidBytes(int32_t PageNo, int64_t Size) const;
  int32_t StoredBytes(int32_t PageNo) const;

  bool ExistedAtBegin(int32_t PageNo) const;
  bool JournalNeeded(int32_t PageNo) const;
  bool OpenJournal();
  bool JournalPage(int32_t PageNo, TEntry* Cached);
  // Appends the record's checksum to Record, then Record to the journal.
  bool AppendRecord(std::vector<uint8_t>& Record);
  bool SyncJournal();
  // The sync slot: Records vouched for (or kSlotCommitted), up to FJournalEnd.
  bool WriteSlot(uint32_t Records);
  bool FailDurably();
  // Writes dirty pages back (all but page 0 unless Final); grows the host first.
  bool WriteBack(bool Final);
  bool Fail(TPagerFault Fault);
  TPagerFault FaultOfLastError() const;
  void EndTransaction();
  void CloseJournal();

  TSFSHugeFile& FHost;
  TEnv& FEnv;
  TPartFileFactory FFactory;
  TContainerLock* FLock;
  TPagerSettings FSettings;
  std::string FJournalPath;
  int32_t FPageSize = 0;

  int64_t FSize = 0;      // logical size seen by callers
  int64_t FDiskSize = 0;  // the host's size
  int64_t FZeroFrom = 0;  // host bytes from here on are cut off in the open transaction

  std::unordered_map<int32_t, TEntry> FCache;
  std::list<int32_t> FLru;  // most recent first
  // Cached pages per slot of the page number's low bits: a zero proves a page
  // is not cached without a hash lookup, which a large read would otherwise
  // make for every page it passes.
  // The table comes as fresh zero pages: a pager that caches little (a
  // password check, one small read) never touches most of it.
  static constexpr uint32_t kSlotMask = (1u << 16) - 1;
  std::unique_ptr<uint32_t[], TFreeZeroed> FSlotCounts;
  uint32_t& SlotCount(int32_t PageNo) { return FSlotCounts[static_cast<uint32_t>(PageNo) & kSlotMask]; }
  void ClearCache();
  // Page buffers come from slabs whose pages are made present in one
  // request (a fault per fresh page costs far more where faults are dear)
  // and return to FSpare; an import or a long read cycles the whole cache.
  std::vector<std::unique_ptr<uint8_t[], TFreeZeroed>> FSlabs;
  std::vector<uint8_t*> FSpare;
  size_t FSlabPages = 0;  // pages in all slabs
  size_t FDirtyCount = 0;
  int32_t FLastMiss = -2;
  int32_t FReadAhead = 0;

  bool FInTransaction = false;
  bool FBroken = false;
  TPagerFault FFault = TPagerFault::None;
  int64_t FOrigSize = 0;
  int64_t FOrigZeroFrom = 0;
  bool FHostTouched = false;
  bool FNewParts = false;  // the host grew into part files made by this transaction
  std::unordered_set<int32_t> FJournaled;
  std::unordered_set<int32_t> FFresh;
  std::unordered_set<int32_t> FFreed;
  std::unique_ptr<TSFSAbstractFile> FJournal;
  int64_t FJournalEnd = 0;
  bool FJournalDirty = false;
  bool FJournalSynced = false;
  bool FJournalMade = false;   // this transaction made the journal
  bool FJournalNamed = false;  // ... and gave it the journal's name
  bool FKeepJournal = false;   // the rollback leaves the journal for the next open
  uint32_t FJournalRecords = 0;
  size_t FGoodSlot = 0;
  int64_t FGrowAnnounced = -1;  // the largest size the journal says the chain may grow to
  std::unordered_set<std::string> FPartsAnnounced;  // the sync slot holding the last count written whole
  uint32_t FNonce = 0;
  TPagerStats FStats;
};

enum class TJournalVerdict : uint8_t {
  None,        // no journal
  RolledBack,  // applied and removed (kept when asked)
  Finished,    // its change had committed: removed without applying it
  Damaged,     // unreadable, damaged, a non-file, or not this container's: never applied, kept
  Old,         // of an older layout: never applied, kept
  Failed,      // could not be applied in full; it stays
};

// Rolls the journal of the container at Path back into its part files. The
// caller holds the exclusive lock. Sync: sync what was restored before the
// journal goes. Keep: leave the journal after applying it. Only the
// container's own parts are touched, and only once every one of them
// opened and the journal matched them.
TJournalVerdict RollBackJournal(const std::string& Path, TEnv& Env, const TPartFileFactory& Factory, bool Sync,
                                bool Keep = false);

enum class TJournalState : uint8_t { None, Finished, Hot, Damaged, Old };
// What a journal beside Path is, read without changing anything. Hot: sound
// and of this container (a rollback may still find a page that refuses it).
TJournalState InspectJournal(const std::string& Path, TEnv& Env, const TPartFileFactory& Factory);

// Renames the journal beside Path (of any kind) to PATH-journal-discarded
// (.N when taken) and returns that name; empty when there is none. The
// caller holds the exclusive lock. Raises kJournalDiscardFailedText.
std::string DiscardJournal(const std::string& Path, TEnv& Env);

}  // namespace sfs
