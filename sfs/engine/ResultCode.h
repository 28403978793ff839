#pragma once
// The one set of result codes of the container and its engine: what LastError
// holds and what the int32 results of the file operations give back. Public:
// callers compare these numbers, so they never change.

#include <cstdint>

namespace sfs {

enum class TResultCode : int32_t {
  Ok = 0,
  // Lookups that find nothing. -1 is also the plain failure of the
  // operations that give 0 or -1 (FileOpen, FileSetAttr, FileSetDate, ...).
  NotFound = -1,
  NoSuchName = -2,   // a malformed path, or a name that no record bears
  NotInFolder = -3,  // the name exists, but not in that folder
  NoMatch = -5,      // a folder search matched nothing
  UnknownHandle = -6,
  // Page transfers.
  HeaderRead = -7,
  HeaderWrite = -8,
  DataRead = -9,
  DataWrite = -10,
  Checksum = -11,
  Decipher = -12,
  Encipher = -13,
  CannotReplace = -16,  // an open file cannot be created anew
  ContainerFull = -17,  // no page could be added; OnDiskFull fires
  // The container's own refusals.
  BadSize = -18,     // a negative size, offset or count
  InUse = -19,       // another process kept the archive past the lock wait
  Exists = -20,      // a rename's new name is taken by another entry
  EntryOpen = -21,   // a rename of an open file
  BadName = -22,     // a rename's new name is empty, a bare separator, or ends in "", "." or ".."; in
                     // ImportFiles, a disk name that may not be stored
  NoFolder = -23,    // a rename's folder part names no folder
  IntoItself = -24,  // a folder renamed into itself or below itself
  // A change failed and could not be rolled back (or its journal had to
  // stay): the archive holds an unfinished change that the next writable
  // open rolls back, and until then no change is taken.
  Unfinished = -25,
};

constexpr int32_t ToCode(TResultCode Code) { return static_cast<int32_t>(Code); }

}  // namespace sfs
