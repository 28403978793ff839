/*
 * Lends streams to reads that come by path and offset. ReadAt has Acquire choose an entry and mark
 * it busy under FLock, opens or reads outside the lock, and gives the entry back through Release
 * with the offset where it stopped. Busy gives one thread sole use of an entry's stream in
 * between. Offer stocks FUnread, from which Acquire moves an entry to FEntries at its first read.
 */
#include "tools/sfs/StreamPool.h"

#include <algorithm>
#include <functional>

namespace sfs::cli {

TStreamPool::TStreamPool(size_t Capacity, size_t PerPath, size_t Unread, TOpener Opener)
    : FCapacity(std::max<size_t>(Capacity, 1)),
      FPerPath(std::max<size_t>(PerPath, 1)),
      FUnreadCapacity(std::max<size_t>(Unread, 1)),
      FOpener(std::move(Opener)) {}

TStreamPool::TEntry& TStreamPool::Acquire(const std::string& Path, int64_t Offset) {
  const size_t Hash = std::hash<std::string>{}(Path);
  std::lock_guard Lock(FLock);
  for (auto It = FUnread.begin(); It != FUnread.end(); ++It)
    if (Holds(**It, Path, Hash)) {
      FEntries.splice(FEntries.begin(), FUnread, It);
      // The iterator now belongs to FEntries, so the loop over FUnread must not go on.
      break;
    }
  TList::iterator Idle = FEntries.end();
  size_t Same = 0;
  for (auto It = FEntries.begin(); It != FEntries.end(); ++It) {
    TEntry& E = **It;
    if (!Holds(E, Path, Hash)) continue;
    ++Same;
    if (E.Busy) continue;
    if (E.Next == Offset) {
      // Leaving early cuts the count in Same short, which does no harm: Continues is then true and
      // Same is not consulted.
      Idle = It;
      break;
    }
    if (Idle == FEntries.end()) Idle = It;
  }
  // A reader elsewhere in the file gets a stream of its own while the file
  // has room for one: taking another reader's stream would throw away the
  // block that reader decoded.
  const bool Continues = Idle != FEntries.end() && (*Idle)->Next == Offset;
  // With FPerPath 2 and one idle stream stopped at 4096, a read at 0 gets a new entry; with two
  // idle, the most recently used is taken over. If all are busy, a new one is made even beyond
  // FPerPath, so no read waits.
  if (Idle == FEntries.end() || (!Continues && Same < FPerPath)) {
    auto Fresh = std::make_unique<TEntry>();
    Fresh->Path = Path;
    Fresh->Hash = Hash;
    FEntries.push_front(std::move(Fresh));
  } else {
    FEntries.splice(FEntries.begin(), FEntries, Idle);
  }
  TEntry& E = *FEntries.front();
  E.Busy = true;  // before trimming: a busy entry is never dropped
  Trim();
  return E;
}

void TStreamPool::Release(TEntry& Entry, int64_t Next, bool Keep) {
  std::lock_guard Lock(FLock);
  Entry.Busy = false;
  Entry.Next = Next;
  // Destroys Entry, so the caller must not touch it after a release with Keep false.
  if (!Keep) FEntries.remove_if([&](const std::unique_ptr<TEntry>& E) { return E.get() == &Entry; });
  Trim();
}

void TStreamPool::Offer(const std::string& Path, std::unique_ptr<TSFSFileStream> Stream) {
  if (!Stream) return;
  const size_t Hash = std::hash<std::string>{}(Path);
  std::lock_guard Lock(FLock);
  for (const TList* List : {&FEntries, &FUnread})
    for (const auto& E : *List)
      if (Holds(*E, Path, Hash)) return;
  auto Fresh = std::make_unique<TEntry>();
  Fresh->Path = Path;
  Fresh->Hash = Hash;
  Fresh->Stream = std::move(Stream);
  Fresh->Next = 0;
  FUnread.push_back(std::move(Fresh));
  Trim();
}

void TStreamPool::Trim() {
  for (auto It = FEntries.end(); FEntries.size() > FCapacity && It != FEntries.begin();) {
    --It;
    // Goes from the least recently used forward and passes over busy entries, so the list can stay
    // above FCapacity until a Release trims it again.
    if (!(*It)->Busy) It = FEntries.erase(It);
  }
  while (FUnread.size() > FUnreadCapacity) FUnread.pop_front();
}

std::optional<int32_t> TStreamPool::ReadAt(const std::string& Path, int64_t Offset, void* Buffer, int32_t Count) {
  TEntry& E = Acquire(Path, Offset);
  // Opening and reading run outside the lock: other paths go on meanwhile.
  try {
    if (!E.Stream) {
      E.Stream = FOpener(Path);
      if (!E.Stream) {
        Release(E, -1, false);
        return std::nullopt;
      }
      // The guard ends with this block; Release locks the same mutex, which is not recursive.
      std::lock_guard Lock(FLock);
      ++FOpened;
    }
    const int32_t Got = E.Stream->ReadAt(Offset, Buffer, Count);
    // 4096 bytes read at 8192 make 12288 the offset this stream continues from. A negative result
    // counts as no progress.
    Release(E, Offset + std::max(Got, 0), true);
    return Got;
  } catch (...) {
    Release(E, -1, false);
    throw;
  }
}

size_t TStreamPool::KeptCount() {
  std::lock_guard Lock(FLock);
  return FEntries.size() + FUnread.size();
}

size_t TStreamPool::OpenedCount() {
  std::lock_guard Lock(FLock);
  return FOpened;
}

}  // namespace sfs::cli
