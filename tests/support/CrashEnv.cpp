/*
 * Keeps a file system in memory in two states: what the process sees and what a restart would
 * find. A file call changes its node's View at once and, while Record reports the event as live,
 * also queues the change in Pending; Flush turns View into Durable and empties that queue. Names
 * follow the same path from FNames through FFolderOps to FDurable, with SyncFolder as their flush.
 * Image replays both queues over the durable state. File objects share their nodes and one
 * environment, so event numbers, injected failures and the room limit span all files.
 */
#include "support/CrashEnv.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include "platform/FileServices.h"
#include "sfs/files/SFSHugeFile.h"

namespace sfs {
namespace {

// Works on the text alone: "t/a" gives "t", a bare "a" gives ".", and "/a" gives an empty string.
std::string FolderOf(const std::string& Path) {
  const size_t Slash = Path.rfind('/');
  return Slash == std::string::npos ? std::string(".") : Path.substr(0, Slash);
}

// Grants every request and only remembers the level. Raise cannot lower it and Lower cannot raise
// it, because they take the maximum and the minimum.
class TNoLock final : public TContainerLock {
 public:
  bool Raise(TLockLevel Level, int32_t) override {
    FLevel = std::max(FLevel, Level);
    return true;
  }
  void Lower(TLockLevel Level) override { FLevel = std::min(FLevel, Level); }
  bool WriterElsewhere() override { return false; }
  TLockLevel Level() const override { return FLevel; }

 private:
  TLockLevel FLevel = TLockLevel::None;
};

class TCrashFile final : public TSFSAbstractFile {
 public:
  TCrashFile(TCrashEnv& Env, const std::string& Path, bool ReadOnly, bool Exclusive)
      : TSFSAbstractFile(Path, ReadOnly, Exclusive), FEnv(Env) {}

  bool Open(bool CreateNew) override {
    FPosition = 0;
    // Opening a pipe without waiting fails; a waiting open would hang the test.
    if (FEnv.IsSpecial(FFileName)) return false;
    FNode = FEnv.Find(FFileName);
    if (!CreateNew) return FNode != nullptr;
    if (!FNode) {
      // A new name needs SyncFolder to last, while emptying an existing file below is a size
      // change on the same node, which needs Flush.
      FNode = FEnv.Create(FFileName);
    } else if (!FNode->View.empty()) {
      Resize(0);
    }
    return true;
  }

  void Close() override { FNode.reset(); }

  bool Flush() override {
    if (!FNode) return false;
    if (ReadOnly()) return true;
    // Asked before Record and regardless of its answer, so syncs are numbered the same with or
    // without a crash point.
    const bool Failed = FEnv.TripSync();
    if (FEnv.Record(TCrashEvent::Flush)) {
      // A failed flush: the host marked the pages written, they never got there.
      if (!Failed) FNode->Durable = FNode->View;
      FNode->Pending.clear();
    }
    return !Failed;
  }

  void SetSize(int64_t NewSize) override {
    if (!FNode || ReadOnly()) RaiseOSError(EBADF);
    if (NewSize < 0) RaiseOSError(EINVAL);
    const int64_t Size = static_cast<int64_t>(FNode->View.size());
    // Only growth needs room. With room for 1000 bytes and 900 used, growing a file from 100 to
    // 200 passes and to 201 raises ENOSPC.
    if (FEnv.Room() >= 0 && NewSize > Size && FEnv.UsedBytes() + (NewSize - Size) > FEnv.Room()) {
      FEnv.Record(TCrashEvent::Size);
      RaiseOSError(ENOSPC);
    }
    FEnv.Touch(FFileName);
    FPosition = NewSize;
    Resize(NewSize);
  }

  int32_t Read(void* Buffer, int32_t Count) override {
    if (!FNode || Count < 0) return -1;
    const int64_t Size = static_cast<int64_t>(FNode->View.size());
    // Seek may leave the position behind the end; the difference is then negative and the clamp
    // makes it a read of 0 bytes.
    const int64_t N = std::clamp<int64_t>(Size - FPosition, 0, Count);
    if (N > 0) std::memcpy(Buffer, FNode->View.data() + FPosition, static_cast<size_t>(N));
    FPosition += N;
    return static_cast<int32_t>(N);
  }

  int32_t Write(const void* Buffer, int32_t Count) override {
    if (!FNode || ReadOnly() || Count < 0) return -1;
    FEnv.Touch(FFileName);
    if (Count == 0) {  // as the disk file: a zero-count write cuts the file here
      Resize(FPosition);
      return 0;
    }
    int64_t N = Count;
    int Error = 0;
    if (FEnv.TripWrite()) {
      // The first failure moves half; a device that keeps failing moves nothing.
      N = FEnv.FailedWrites() > 1 ? 0 : Count / 2;
      Error = EIO;
    }
    if (FEnv.Room() >= 0) {
      const int64_t Size = static_cast<int64_t>(FNode->View.size());
      const int64_t Free = std::max<int64_t>(FEnv.Room() - FEnv.UsedBytes(), 0);
      // Overwritten bytes need no new room. In a file of 1000 bytes at position 900 with 50 bytes
      // free, 150 fit, so a write of 200 moves 150 and sets ENOSPC.
      const int64_t Fits = std::max<int64_t>(Size - FPosition, 0) + Free;
      if (N > Fits) {
        N = Fits;
        Error = ENOSPC;
      }
    }
    // Recorded even when nothing will move, so a failed write takes an event number too. Past the
    // crash point View still changes but nothing is queued.
    const bool Live = FEnv.Record(TCrashEvent::Write);
    if (N > 0) {
      const auto* In = static_cast<const uint8_t*>(Buffer);
      if (Live) FNode->Pending.push_back({false, FPosition, std::vector<uint8_t>(In, In + N)});
      if (FNode->View.size() < static_cast<size_t>(FPosition + N)) FNode->View.resize(static_cast<size_t>(FPosition + N));
      std::memcpy(FNode->View.data() + FPosition, In, static_cast<size_t>(N));
      FPosition += N;
      FEnv.NotePeak();
    }
    // Set on success as well, to 0. A partial transfer returns its byte count, so errno is what
    // tells why it was short; -1 means that nothing moved.
    errno = Error;
    if (Error != 0 && N == 0) return -1;
    return static_cast<int32_t>(N);
  }

  int32_t WriteVector(std::span<const TIoSlice> Slices) override {
    // One host call, as the disk file makes it: one event, torn as a whole.
    std::vector<uint8_t> All;
    for (const TIoSlice& S : Slices) {
      const auto* P = static_cast<const uint8_t*>(S.Data);
      All.insert(All.end(), P, P + S.Size);
    }
    // Must not reach Write, where a count of zero would cut the file at the current position.
    if (All.empty()) return 0;
    return Write(All.data(), static_cast<int32_t>(All.size()));
  }

  int64_t Seek(int64_t Offset, uint16_t Origin) override {
    if (!FNode) return -1;
    int64_t Base = 0;
    if (Origin == soCurrent) Base = FPosition;
    else if (Origin == soEnd) Base = static_cast<int64_t>(FNode->View.size());
    else if (Origin != soBeginning) return -1;
    if (Base + Offset < 0) return -1;
    FPosition = Base + Offset;
    return FPosition;
  }

 private:
  // Leaves FPosition alone, so callers that need it moved do so themselves. Growth fills with
  // zeros.
  void Resize(int64_t NewSize) {
    if (FEnv.Record(TCrashEvent::Size)) FNode->Pending.push_back({true, NewSize, {}});
    FNode->View.resize(static_cast<size_t>(NewSize));
    FEnv.NotePeak();
  }

  TCrashEnv& FEnv;
  // Null while not open. Holding the node keeps its bytes usable through this handle after
  // RemoveFile has dropped the name.
  std::shared_ptr<TCrashEnv::TNode> FNode;
  int64_t FPosition = 0;
};

}  // namespace

TCrashEnv::TCrashEnv(const TCrashImage& Image) {
  for (const auto& [Path, Bytes] : Image) {
    auto Node = std::make_shared<TNode>();
    Node->View = Node->Durable = Bytes;
    // Both maps share the node, so the file starts durable in name and bytes without using up an
    // event.
    FNames[Path] = FDurable[Path] = Node;
  }
}

std::unique_ptr<TSFSAbstractFile> TCrashEnv::NewFile(const std::string& Path, bool ReadOnly, bool Exclusive,
                                                     bool Memory) {
  if (Memory) return DefaultPartFile(Path, ReadOnly, Exclusive, true);
  return std::make_unique<TCrashFile>(*this, Path, ReadOnly, Exclusive);
}

bool TCrashEnv::RemoveFile(const std::string& Path) {
  if (IsSpecial(Path)) return false;
  // Removing a missing file counts as success and records no event.
  if (FNames.erase(Path) == 0) return true;
  Touch(Path);
  if (Record(TCrashEvent::Remove)) FFolderOps.push_back({Path, nullptr});
  return true;
}

bool TCrashEnv::Exists(const std::string& Path) { return FNames.count(Path) != 0 || IsSpecial(Path); }

bool TCrashEnv::Present(const std::string& Path) { return Exists(Path); }

bool TCrashEnv::RenameFile(const std::string& From, const std::string& To) {
  Touch(From);
  Touch(To);
  if (IsSpecial(From)) {
    FSpecial.erase(From);
    FSpecial.insert(To);
    FNames.erase(To);
    return true;
  }
  if (IsSpecial(To)) return false;
  auto It = FNames.find(From);
  if (It == FNames.end()) return false;
  auto Node = It->second;
  FNames.erase(It);
  FNames[To] = Node;
  // One event covers both halves, so the crash point cannot fall between queueing the new name and
  // queueing the removal of the old one.
  if (Record(TCrashEvent::Create)) {
    FFolderOps.push_back({To, Node});
    FFolderOps.push_back({From, nullptr});
  }
  return true;
}

bool TCrashEnv::SyncFolder(const std::string& Path) {
  if (TripSync()) {
    Record(TCrashEvent::FolderSync);
    return false;
  }
  // Past the crash point the caller is still told of success, while FDurable stays as it was.
  if (!Record(TCrashEvent::FolderSync)) return true;
  const std::string Folder = FolderOf(Path);
  std::vector<TFolderOp> Rest;
  for (TFolderOp& Op : FFolderOps) {
    // Path names an entry, not the folder: syncing "/t/a" also settles "/t/b", but "/t/sub/c"
    // stays queued in its order.
    if (FolderOf(Op.Path) != Folder) {
      Rest.push_back(std::move(Op));
    } else if (Op.Node) {
      FDurable[Op.Path] = Op.Node;
    } else {
      FDurable.erase(Op.Path);
    }
  }
  FFolderOps = std::move(Rest);
  return true;
}

std::unique_ptr<TContainerLock> TCrashEnv::NewLock(const std::string&, bool) { return std::make_unique<TNoLock>(); }

bool TCrashEnv::Record(TCrashEvent Kind) {
  FEvents.push_back(Kind);
  // The event just added has index size - 1. With CrashAt(3), events 0, 1 and 2 pass and the
  // fourth is refused. Refused events are still listed, so EventCount goes on growing.
  return static_cast<int64_t>(FEvents.size()) - 1 < FCrashAt;
}

bool TCrashEnv::TripWrite() {
  ++FWrites;
  // With FailWriteAt(3) only the third write fails; with Sticky the third and all later ones do.
  if (FFailWriteAt == 0 || FWrites < FFailWriteAt || (FWrites > FFailWriteAt && !FStickyWrites)) return false;
  ++FFailedWrites;
  return true;
}

bool TCrashEnv::TripSync() {
  ++FSyncs;
  return FFailSyncAt != 0 && (FSyncs == FFailSyncAt || (FStickySyncs && FSyncs > FFailSyncAt));
}

int64_t TCrashEnv::UsedBytes() const {
  int64_t Sum = 0;
  for (const auto& [Path, Node] : FNames) Sum += static_cast<int64_t>(Node->View.size());
  return Sum;
}

std::shared_ptr<TCrashEnv::TNode> TCrashEnv::Find(const std::string& Path) const {
  auto It = FNames.find(Path);
  return It == FNames.end() ? nullptr : It->second;
}

std::shared_ptr<TCrashEnv::TNode> TCrashEnv::Create(const std::string& Path) {
  Touch(Path);
  auto Node = std::make_shared<TNode>();
  FNames[Path] = Node;
  // The queue holds the node itself, not a copy. If the name survives but its bytes were never
  // flushed, Image can bring back an empty file.
  if (Record(TCrashEvent::Create)) FFolderOps.push_back({Path, Node});
  return Node;
}

TCrashImage TCrashEnv::View() const {
  TCrashImage Out;
  for (const auto& [Path, Node] : FNames) Out[Path] = Node->View;
  return Out;
}

// Works on copies, so one state can be imaged under many seeds. Seeds 0 and 1 never draw a random
// number.
TCrashImage TCrashEnv::Image(uint64_t Seed) const {
  std::mt19937_64 Random(Seed);
  // 0 drop, 1 keep, 2 tear
  auto Choose = [&](int Ways) -> int {
    if (Seed == 0) return 0;
    if (Seed == 1) return 1;
    return static_cast<int>(Random() % static_cast<uint64_t>(Ways));
  };
  auto Names = FDurable;
  for (const TFolderOp& Op : FFolderOps) {
    if (Choose(2) == 0) continue;
    if (Op.Node) Names[Op.Path] = Op.Node;
    else Names.erase(Op.Path);
  }
  TCrashImage Out;
  for (const auto& [Path, Node] : Names) {
    std::vector<uint8_t> Bytes = Node->Durable;
    for (const TOp& Op : Node->Pending) {
      const int Way = Choose(Op.Resize ? 2 : 3);
      if (Way == 0) continue;
      if (Op.Resize) {
        Bytes.resize(static_cast<size_t>(Op.At));
        continue;
      }
      const int64_t End = Op.At + static_cast<int64_t>(Op.Bytes.size());
      for (int64_t From = Op.At; From < End;) {
        // Sectors are aligned to the file, not to the write. 1000 bytes at offset 700 split into
        // 700-1024, 1024-1536 and 1536-1700, and a torn write keeps or loses each piece on its
        // own.
        const int64_t To = std::min(End, (From / kCrashSector + 1) * kCrashSector);
        if (Way == 1 || Random() % 2 == 0) {
          // An earlier growth may have been dropped, so a kept piece extends the file itself, with
          // zeros in any gap.
          if (Bytes.size() < static_cast<size_t>(To)) Bytes.resize(static_cast<size_t>(To));
          std::memcpy(Bytes.data() + From, Op.Bytes.data() + (From - Op.At), static_cast<size_t>(To - From));
        }
        From = To;
      }
    }
    Out[Path] = std::move(Bytes);
  }
  return Out;
}

}  // namespace sfs
