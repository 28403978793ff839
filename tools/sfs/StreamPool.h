#pragma once
// Streams over the files of an archive that nothing changes, kept open
// between reads that arrive by path with no open or close around them (a
// read-only mount whose kernel opens files by itself). A read continues the
// kept stream that stopped where it starts, so each of several readers of one
// file keeps its own stream and the block it decoded last. Streams opened
// for another reason (a listing that needed each file's size) can be handed
// in, so the first read of such a file opens nothing.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "sfs/FileStream.h"

namespace sfs::cli {

class TStreamPool {
 public:
  // Opens a stream over the file at Path; nullptr when the file refuses
  // (a password of its own that is not the archive's, a damaged header).
  using TOpener = std::function<std::unique_ptr<TSFSFileStream>(const std::string& Path)>;

  // Keeps at most Capacity streams that were read through, at most PerPath
  // of them over one path, and at most Unread handed-in streams not read yet
  // (all at least 1; the oldest go first). Streams in use by a read are never
  // dropped, so while more reads than Capacity run at once the pool holds one
  // stream per read.
  TStreamPool(size_t Capacity, size_t PerPath, size_t Unread, TOpener Opener);

  // Reads up to Count bytes at Offset of the file at Path: the bytes read,
  // 0 at the end; nullopt when the opener refused. An error of the read
  // propagates, and that stream is not kept. Safe from several threads.
  std::optional<int32_t> ReadAt(const std::string& Path, int64_t Offset, void* Buffer, int32_t Count);

  // Keeps Stream, positioned anywhere, for the next read of Path at offset
  // 0; dropped when Path already has a stream.
  void Offer(const std::string& Path, std::unique_ptr<TSFSFileStream> Stream);

  size_t KeptCount();    // streams held now
  size_t OpenedCount();  // streams the opener gave so far

 private:
  struct TEntry {
    std::string Path;
    size_t Hash = 0;  // of Path: most entries share a long folder prefix
    std::unique_ptr<TSFSFileStream> Stream;
    int64_t Next = -1;  // where the last read stopped
    bool Busy = false;  // a read uses it
  };
  using TList = std::list<std::unique_ptr<TEntry>>;

  TEntry& Acquire(const std::string& Path, int64_t Offset);
  static bool Holds(const TEntry& E, const std::string& Path, size_t Hash) { return E.Hash == Hash && E.Path == Path; }
  void Release(TEntry& Entry, int64_t Next, bool Keep);
  void Trim();  // caller holds FLock

  const size_t FCapacity;
  const size_t FPerPath;
  const size_t FUnreadCapacity;
  const TOpener FOpener;
  std::mutex FLock;
  TList FEntries;  // read through or being read, most recently used first
  TList FUnread;   // handed in and not read yet, oldest first
  size_t FOpened = 0;
};

}  // namespace sfs::cli
