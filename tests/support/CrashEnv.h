#pragma once
// A file system in memory that can lose power. Every file keeps the bytes
// made durable by its last Flush and the writes and size changes since;
// creating and removing files become durable only with SyncFolder. From
// CrashAt(K) on, nothing reaches the "disk" any more while the process goes on
// seeing its own view; Image(Seed) is what a restart would find. The same
// files can fail writes or syncs (once, or from a point on), run out of room,
// or meet names that are no regular file, for error tests. A failed flush
// loses what it was to write, as a host that drops its dirty pages does.

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "sfs/files/Env.h"

namespace sfs {

enum class TCrashEvent : uint8_t { Write, Size, Flush, Create, Remove, FolderSync };

// Path -> bytes.
using TCrashImage = std::map<std::string, std::vector<uint8_t>>;

class TCrashEnv final : public TEnv {
 public:
  struct TOp {
    bool Resize = false;
    int64_t At = 0;  // write offset, or the new size
    std::vector<uint8_t> Bytes;
  };
  struct TNode {
    std::vector<uint8_t> View;  // what the process reads
    std::vector<uint8_t> Durable;
    std::vector<TOp> Pending;
  };

  TCrashEnv() = default;
  // Every file of Image present and durable.
  explicit TCrashEnv(const TCrashImage& Image);

  std::unique_ptr<TSFSAbstractFile> NewFile(const std::string& Path, bool ReadOnly, bool Exclusive,
                                            bool Memory) override;
  bool RemoveFile(const std::string& Path) override;
  bool Exists(const std::string& Path) override;
  bool RenameFile(const std::string& From, const std::string& To) override;
  bool SyncFolder(const std::string& Path) override;
  bool Present(const std::string& Path) override;
  std::unique_ptr<TContainerLock> NewLock(const std::string& Path, bool Writable) override;

  // Events from index K on (counted from 0) never reach the disk.
  void CrashAt(int64_t K) { FCrashAt = K; }
  // The Nth write (counted from 1, Write and WriteVector calls) moves half
  // its bytes and fails with EIO; 0 turns it off.
  // Sticky: every write from the Nth on fails too, moving nothing.
  void FailWriteAt(int64_t N, bool Sticky = false) {
    FFailWriteAt = N;
    FStickyWrites = Sticky;
  }
  // The Nth sync (counted from 1, flushes and folder syncs) fails, or with
  // Sticky every one from the Nth on.
  void FailSyncAt(int64_t N, bool Sticky = false) {
    FFailSyncAt = N;
    FStickySyncs = Sticky;
  }
  // Path names something that is no regular file (a pipe, a folder, a
  // link): it exists, cannot be opened or removed, and can be renamed.
  void MakeSpecial(const std::string& Path) { FSpecial.insert(Path); }
  // No room beyond Bytes in all files together (-1: no limit).
  void SetRoom(int64_t Bytes) { FRoom = Bytes; }

  int64_t EventCount() const { return static_cast<int64_t>(FEvents.size()); }
  const std::vector<TCrashEvent>& Events() const { return FEvents; }
  int64_t WriteCount() const { return FWrites; }
  int64_t SyncCount() const { return FSyncs; }
  // Paths written, resized, made, removed or renamed since the start.
  const std::set<std::string>& Touched() const { return FTouched; }
  int64_t FailedWrites() const { return FFailedWrites; }
  // The most bytes all files held together at any time.
  int64_t PeakBytes() const { return FPeak; }

  // The files the process sees now.
  TCrashImage View() const;
  // The disk after a power loss at the crash point: every pending write kept,
  // dropped or torn by 512-byte sectors, every pending folder change kept or
  // dropped. Seed 0 drops everything pending, seed 1 keeps everything, other
  // seeds choose at random.
  TCrashImage Image(uint64_t Seed) const;

  // For the files: one event; true while it still reaches the disk.
  bool Record(TCrashEvent Kind);
  bool TripWrite();
  bool TripSync();
  bool IsSpecial(const std::string& Path) const { return FSpecial.count(Path) != 0; }
  void Touch(const std::string& Path) { FTouched.insert(Path); }
  int64_t Room() const { return FRoom; }
  int64_t UsedBytes() const;
  void NotePeak() { FPeak = std::max(FPeak, UsedBytes()); }
  std::shared_ptr<TNode> Find(const std::string& Path) const;
  std::shared_ptr<TNode> Create(const std::string& Path);

 private:
  struct TFolderOp {
    std::string Path;
    std::shared_ptr<TNode> Node;  // null: a removal
  };

  std::map<std::string, std::shared_ptr<TNode>> FNames;    // what the process sees
  std::map<std::string, std::shared_ptr<TNode>> FDurable;  // names as of the last folder syncs
  std::vector<TFolderOp> FFolderOps;
  std::vector<TCrashEvent> FEvents;
  int64_t FCrashAt = INT64_MAX;
  int64_t FFailWriteAt = 0;
  bool FStickyWrites = false;
  int64_t FFailSyncAt = 0;
  bool FStickySyncs = false;
  int64_t FSyncs = 0;
  std::set<std::string> FSpecial;
  std::set<std::string> FTouched;
  int64_t FWrites = 0;
  int64_t FFailedWrites = 0;
  int64_t FRoom = -1;
  int64_t FPeak = 0;
};

// Sector size of torn writes.
inline constexpr int64_t kCrashSector = 512;

}  // namespace sfs
