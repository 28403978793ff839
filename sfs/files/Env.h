#pragma once
#ifndef SFS_INTERNAL
#error "host file header: include sfs/SingleFileSystem.h instead"
#endif
// What the container needs of the file system beyond its host files: making,
// deleting, renaming and testing files, making a folder's entries durable, and
// locks between processes. The default works on disk; tests hand in a
// simulated disk that loses unsynced writes or fails on demand.

#include <cstdint>
#include <memory>
#include <string>

#include "sfs/files/SFSAbstractFile.h"

namespace sfs {

// Lock levels between processes on one container, weakest first. Readers
// hold Shared; the one writer holds Reserved while it prepares a change and
// Exclusive (no reader left, no new one let in) while it overwrites the
// container.
enum class TLockLevel : uint8_t { None, Shared, Reserved, Exclusive };

class TContainerLock {
 public:
  virtual ~TContainerLock() = default;
  // Raises the lock to Level, waiting up to TimeoutMs for others to let go.
  // False (the lock as before) when that time passes.
  virtual bool Raise(TLockLevel Level, int32_t TimeoutMs) = 0;
  // Lowers the lock to Level (None lets go of everything).
  virtual void Lower(TLockLevel Level) = 0;
  // True when another holder has Reserved or more: a writer is alive.
  virtual bool WriterElsewhere() = 0;
  virtual TLockLevel Level() const = 0;
};

class TEnv {
 public:
  virtual ~TEnv() = default;
  // A closed host file object for Path (memory: a memory file).
  virtual std::unique_ptr<TSFSAbstractFile> NewFile(const std::string& Path, bool ReadOnly, bool Exclusive,
                                                    bool Memory);
  // False when the file is there and cannot be removed; true when it is gone.
  virtual bool RemoveFile(const std::string& Path);
  // A file or a folder of that name exists.
  virtual bool Exists(const std::string& Path);
  // Any entry has that name: also a link (dangling or not), a pipe or a device.
  virtual bool Present(const std::string& Path);
  // Replaces To with From in one step. False on failure.
  virtual bool RenameFile(const std::string& From, const std::string& To);
  // Makes the creation and removal of entries in Path's folder durable.
  virtual bool SyncFolder(const std::string& Path);
  // The lock on the container whose first part is Path; null where locks
  // cannot be had (the container opens without them).
  virtual std::unique_ptr<TContainerLock> NewLock(const std::string& Path, bool Writable);
};

// The disk.
TEnv& DefaultEnv();

}  // namespace sfs
