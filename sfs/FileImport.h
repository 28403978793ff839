#pragma once
// One file from disk into a container: the method it is stored with, its
// stored bytes, its attributes and its date. TSingleFileSystem::ImportFiles
// and the command-line tool's add both go through here, so a file gets the
// same stored bytes whichever way it comes in.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/Stream.h"

namespace sfs {

class TSingleFileSystem;

// Stored plain, a file starting with the compressed-file signature would read
// back as a compressed file: such a file goes in with the fastest zlib method.
inline constexpr uint8_t kImportFallbackMethod = 1;

using TImportProgress = std::function<void(TStream* Sender, double Percent)>;

// Whether Disk, Size bytes long, would read back as a compressed file if
// stored as it is (HasAacsSignature of its first bytes); Disk is left at 0.
bool StartsLikeCompressedFile(TStream& Disk, int64_t Size);

// The method a new entry is created with: Requested (0: the container's
// default, DefaultMethod), or kImportFallbackMethod for a file with the
// signature that this would store plain.
uint8_t ImportMethod(uint8_t Requested, uint8_t DefaultMethod, bool Signature);

// Creates Target (with Password as its own when not empty; the text is wiped
// once the entry exists) compressed with Method (0: the container's default)
// and fills it with Disk's bytes from its start. Returns the entry's stored
// size. Raises what the streams raise.
int64_t ImportStream(TSingleFileSystem& System, const std::string& Target, TStream& Disk, uint8_t Method,
                     std::string& Password, const TImportProgress& OnProgress = {});
// Creates Target holding Disk's bytes stored as they are (no header, whatever
// the default method). Raises what the streams raise.
void ImportPlain(TSingleFileSystem& System, const std::string& Target, TStream& Disk);
// Creates Target whose stored bytes are exactly Stored (an image from
// StoredImage, or plain bytes), in one write whose pages are those the file
// stream's own writes of the same bytes take (StoredWriteEnds). Raises
// "Stream write error" when not all of it is written.
void ImportStoredBytes(TSingleFileSystem& System, const std::string& Target, const uint8_t* Stored, size_t Size);

// The ends of the writes, short of the last, by which a new file's stream
// stores these bytes: for a compressed image the header, then each block's
// header and its payload; for plain bytes, one copy buffer after another.
std::vector<int64_t> StoredWriteEnds(const uint8_t* Stored, size_t Size);

// The stored bytes that ImportStream with Method and a container default of
// DefaultMethod writes for Size bytes at Bytes; made without a container, so
// it may run on any thread (the codecs' own rules apply).
std::vector<uint8_t> StoredImage(const uint8_t* Bytes, size_t Size, uint8_t Method, uint8_t DefaultMethod);

// Gives the new entry Target the disk file's attributes and last-modified
// time (Unix microseconds), the time kept as a DOS date and time in local
// time: one outside 1980..2107 leaves the entry's own. Without Known (the
// disk file could not be examined) both stay as written. The entry is opened
// without a password, so one with a password of its own asks for it through
// the container's password prompt and keeps its time when that is cancelled.
void SetImportedFileInfo(TSingleFileSystem& System, const std::string& Target, bool Known, int32_t Attributes,
                         int64_t ModifiedMicros);

}  // namespace sfs
