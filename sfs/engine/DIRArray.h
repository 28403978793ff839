#pragma once
#ifndef SFS_INTERNAL
#error "engine header: include sfs/SingleFileSystem.h instead"
#endif
// The whole directory in memory: every record in record-number order, with
// an index by name and an index by parent folder for path lookup and folder
// listings. Record number -1 stands for the root folder, which has no record.
//
// Records are held in a compact form (64 bytes and the name, not 512), and
// the indexes are built when first needed: opening a large container to read
// one file must not pay for sorting every name.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/Memory.h"
#include "sfs/engine/DirRecord.h"
#include "sfs/engine/IntegerArray.h"
#include "sfs/engine/RecordIndex.h"

namespace sfs {

inline constexpr const char* kDIRArraySetSizeError = "TDIRArray.SetSize - newSize < itemCount error.  newSize = ";
inline constexpr const char* kDIRArrayInvalidItemNo = "invalid itemNo = ";
inline constexpr const char* kDIRArrayOldNameNotFound = "old name position not found. Position = ";
inline constexpr const char* kDIRArrayOldParentNotFound = "old parentID position not found. Position = ";

// The platform's find-data block, filled from the first match.
struct TFindData {
  uint32_t FileAttributes = 0;
  int64_t CreationTime = 0;
  int64_t LastAccessTime = 0;
  int64_t LastWriteTime = 0;
  uint32_t FileSizeHigh = 0;
  uint32_t FileSizeLow = 0;
  std::array<char, kDirNameSize> FileName{};
};

struct TSearchRec {
  int32_t Time = 0;  // DOS date (high 16 bits) and time (low) of LastWriteTime in local time; 0 outside the DOS range
  int64_t Size = 0;
  int32_t Attr = 0;
  std::string Name;
  int32_t ExcludeAttr = 0;
  int32_t FindHandle = -1;
  TFindData FindData;
};

class TDIRArray {
 public:
  // Record storage grows by the engine arrays' rule with these deltas.
  TDIRArray(int32_t GrowDelta, int32_t MaxDelta);
  ~TDIRArray();

  TDIRArray(const TDIRArray&) = delete;
  TDIRArray& operator=(const TDIRArray&) = delete;

  // N = 0 empties everything (records, indexes, open searches). Otherwise
  // sets ItemCount, growing the storage (new records zero). Throws
  // "TDIRArray.SetSize - newSize < itemCount error.  newSize = N itemCount = C"
  // when N < ItemCount.
  void SetSize(int32_t N);

  // Appends Record; indexes it unless it is Deleted.
  void AddItem(const TDirRecord& Record);
  // Bulk load, as opening a container does: Reserve room for the records
  // announced, append each with AppendUnindexed or AppendStored, then
  // RebuildIndexes once. Until then lookups do not see the appended records.
  // RebuildIndexes only drops the indexes: each is sorted again on its first
  // use, and until the name index exists a path lookup scans the records
  // (up to kScansBeforeIndex names, then it builds what it needs).
  void Reserve(int32_t Count);
  void AppendUnindexed(const TDirRecord& Record);
  // Appends the record stored in the first 512 bytes of Stored (which must
  // hold them), as DecodeDirRecord would read it.
  void AppendStored(std::span<const uint8_t> Stored);
  void RebuildIndexes();
  static constexpr int32_t kScansBeforeIndex = 16;
  // Exchanges the whole contents (records, indexes, searches, deltas).
  void Swap(TDIRArray& Other) noexcept;
  // Replaces record ItemNo and repairs the indexes. Throws
  // "TDIRArray.UpdateItem - invalid itemNo = N" for a number outside the array,
  // and the "old name position not found" / "old parentID position not found"
  // texts when the indexes do not hold a live old record.
  void UpdateItem(const TDirRecord& Record, int32_t ItemNo);
  // A copy of record ItemNo; throws "TDIRArray.ReadItem - invalid itemNo = N"
  // outside 0 .. ItemCount - 1.
  TDirRecord ReadItem(int32_t ItemNo) const;

  // Binary search in the name index (key Record.Name) or the parent index
  // (key Record.ParentID). ForInsert: the insertion point, 0 .. IndexedCount.
  // Otherwise the position of an entry that compares equal (the first of its
  // run; FirstOfRun is accepted for the callers' sake), or -1.
  int32_t FindPosition(const TDirRecord& Key, bool ByName, bool ForInsert, bool FirstOfRun) const;

  // Record number of Path resolved from folder Start (-1 = root): -1 for
  // the root, -2 for an empty path, a bad start, an empty inner component or
  // a name that no live record has, -3 for a name that exists but not in the
  // folder reached. A leading separator starts at the root, ".." goes up
  // (staying at the root, and taking a parent number outside the array as the
  // root), one trailing separator is allowed, components are cut to 259
  // characters and compared with CompareNames.
  int32_t ResolvePath(std::string_view Path, int32_t Start) const;

  // "\" + name (its first 255 characters) for each record from the root
  // down to N; "\" for N outside the array. The walk up ends at a record that
  // is its own parent or whose parent lies outside the array, and when a
  // record comes round a second time (a parent cycle in damaged data).
  std::string BuildPath(int32_t N) const;
  // The live records in Folder (-1 for the root) in record-number order, at
  // most Limit of them.
  std::vector<int32_t> LiveChildren(int32_t Folder, size_t Limit) const;
  // BuildPath of each of Children (records in Folder, -1 for the root), with
  // the folder's part built once.
  std::vector<std::string> BuildChildPaths(int32_t Folder, std::span<const int32_t> Children) const;

  // Lists the live records of a folder whose names match a mask (case
  // insensitive) and whose attributes have none of the hidden, system,
  // volume and directory bits missing from Attributes. Path is "mask" (in
  // Folder, or in the root when it starts with a separator) or "folder\mask"
  // (the folder resolved from Folder); one trailing separator is ignored.
  // Returns 0 and fills Rec from the first match, -5 when nothing matches, -2
  // when the folder cannot be resolved. Rec.FindHandle is taken in every case;
  // release it with FindClose.
  int32_t FindFirst(std::string_view Path, int32_t Attributes, int32_t Folder, TSearchRec& Rec);
  // Releases the search of Rec (if it is open) and sets Rec.FindHandle to -1.
  void FindClose(TSearchRec& Rec);

  int32_t ItemCount() const { return FItemCount; }
  // Live records in the indexes.
  int32_t IndexedCount() const;
  int32_t GrowDelta() const { return FGrowDelta; }
  int32_t MaxDelta() const { return FMaxDelta; }
  int32_t Capacity() const { return FCapacity; }
  int32_t FindHandleCount() const { return FFindHandleCount; }
  // Record numbers in index order (positions 0 .. IndexedCount - 1).
  int32_t NameIndexEntry(int32_t Pos) const;
  int32_t ParentIndexEntry(int32_t Pos) const;

 private:
  // A record as lookups, listings and the indexes read it. A record with any
  // other byte set (a password record, reserved bytes, bytes after its name's
  // zero, a name without one) keeps its whole form in FFull as well, and
  // ReadItem returns that.
  struct TSlot {
    int64_t Size;
    int64_t CreationTime;
    int64_t LastWriteTime;
    int64_t LastAccessTime;
    int64_t NameAt;  // in FNames
    int32_t FirstMapPageNo;
    int32_t Attributes;
    int32_t ParentID;
    uint16_t NameLength;
    uint8_t IsDirectory;
    uint8_t Deleted;
    uint8_t HasPassword;
    uint8_t HasFull;
  };

  // Slot storage: chunk 0 holds records 0 .. kFirstChunk - 1, chunk k >= 1
  // the kFirstChunk << (k - 1) records from kFirstChunk << (k - 1) on. Growing
  // never moves a slot, and a million records take a dozen allocations.
  static constexpr int32_t kFirstChunk = 256;
  // Chunks point into blocks: a growth takes one block for all the chunks it
  // adds, so a directory that loads whole lies in one block.
  using TBlock = std::unique_ptr<TSlot[], TFreeZeroed>;
  static size_t ChunkOf(int32_t N, int32_t& Offset);
  // Records the first Chunks chunks hold.
  static int64_t ChunksHold(size_t Chunks) { return Chunks == 0 ? 0 : int64_t{kFirstChunk} << (Chunks - 1); }
  // Calls Visit(N, Slot) for every record in number order while it returns true.
  template <class TVisit>
  void VisitSlots(TVisit&& Visit) const;

  // ForFill: the new slots are about to be written (a bulk load).
  void GrowTo(int32_t Capacity, bool ForFill = false);
  // Adds chunks First .. Last - 1 in one block (FSlots has room for them).
  void AddChunks(size_t First, size_t Last, int32_t Capacity, bool ForFill);
  TSlot& Slot(int32_t N);
  const TSlot& Slot(int32_t N) const;
  std::string_view NameOf(const TSlot& S) const { return {FNames.data() + S.NameAt, S.NameLength}; }
  std::string_view NameOf(int32_t N) const { return NameOf(Slot(N)); }
  // Stores the 512 stored bytes at P as record N. Fresh: slot N was never
  // written (it is all zero).
  void Put(int32_t N, const uint8_t* P, bool Fresh);
  void Put(int32_t N, const TDirRecord& Record, bool Fresh);
  // Rewrites FNames without the names that updates left behind.
  void CompactNames();

  // Index orders: name index by (name, ParentID, record number), parent
  // index by (ParentID, record number).
  bool NameIndexLess(int32_t A, int32_t B) const;
  void IndexItem(int32_t N);
  // Position of record N (as stored now) in the index, or -1.
  int32_t LocateEntry(int32_t N, bool ByName) const;
  int32_t ParentOf(int32_t N) const { return Slot(N).ParentID; }
  // The records BuildPath(N) walks through, from N up.
  std::vector<int32_t> Chain(int32_t N) const;
  void DropCache() const;
  // Build an index that RebuildIndexes dropped; safe from several readers.
  void EnsureNameIndex() const;
  void EnsureParentIndex() const;
  // Key of Name in Folder in FNameHash; false when the tables give no hash.
  static bool HashKey(std::string_view Name, int32_t Folder, uint64_t& Key);
  // Builds FNameHash if needed; false when it cannot serve (no hashes).
  bool EnsureNameHash() const;
  // The live record Name in Folder by its hash, or -1 when none (or no hash).
  int32_t HashLookup(std::string_view Name, int32_t Folder) const;
  void HashInsert(int32_t N);
  void HashErase(std::string_view Name, int32_t Folder, int32_t N);
  // True when path lookups should use the hash and the name index (which
  // they build as needed): once either exists, or once the scans made
  // without them reach kScansBeforeIndex.
  bool UseNameIndex() const;
  // Record number of the live Name in Folder by scanning every record; -2 or
  // -3 as ResolvePath when there is none.
  int32_t ScanFor(std::string_view Name, int32_t Folder) const;

  int32_t FGrowDelta;
  int32_t FMaxDelta;
  int32_t FCapacity = 0;
  std::vector<std::unique_ptr<TIntegerArray>> FFindHandles;  // null = free slot
  std::vector<TSlot*> FSlots;
  std::vector<TBlock> FBlocks;
  std::vector<char, TZeroedAllocator<char>> FNames;
  int64_t FNameWaste = 0;  // bytes of FNames no slot uses
  std::unordered_map<int32_t, TDirRecord> FFull;
  // Name index ordered by (name, ParentID, record number); parent index by
  // (ParentID, record number). Any order within a run of equal names or
  // parents is allowed; this one lets every lookup be a binary search. An
  // index that is not ready is empty and is built on first use.
  mutable TRecordIndex FNameIndex;
  mutable TRecordIndex FParentIndex;
  mutable std::atomic<bool> FNameReady{true};
  mutable std::atomic<bool> FParentReady{true};
  mutable std::atomic<int32_t> FScans{0};
  // Live records by (folder, name key hash): a path lookup finds its record
  // in a step or two where a search of the name index misses the cache at
  // every step. Built on first use, under the comparison tables of
  // FHashGeneration; a miss goes on to the name index.
  mutable std::unordered_multimap<uint64_t, int32_t> FNameHash;
  mutable std::atomic<bool> FHashReady{false};
  mutable uint64_t FHashGeneration = 0;
  mutable std::mutex FIndexMutex;
  int32_t FFindHandleCount = 0;
  int32_t FItemCount = 0;
  // The last folder part a lookup resolved ("a\\b\\" with its start folder):
  // lookups in one folder, as an import makes, search only their last name.
  // Dropped whenever a live record's name or parent changes or one goes.
  // Lookups may run on several threads at once; the cache has its own lock.
  mutable std::mutex FCacheMutex;
  mutable std::string FCachedFolderPath;
  mutable int32_t FCachedStart = 0;
  mutable int32_t FCachedFolder = 0;
  mutable bool FCacheValid = false;
};

}  // namespace sfs
