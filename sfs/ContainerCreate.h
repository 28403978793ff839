#pragma once
// Making a new container with a chosen largest part size, for tools. The
// container object always lets the volume choose the part size; this makes
// the same new container (4096-byte pages, 8-page extents, no pages yet)
// with MaxPartSize bytes per part file instead, after which the container
// object opens it as usual.

#include <cstdint>
#include <string>

namespace sfs {

// Creates the container FileName, replacing an existing one (all its part
// files), protected by Password when that is not empty, with the given
// default compression method. MaxPartSize is the largest size in bytes of
// each part file, -1 to let the volume choose.
// Raises what creating raises: "File part size is too small. Minimal part
// size is 380" below 380 bytes, the password record's length errors, and
// the multi-part file's write error when the file cannot be made.
void CreateContainerFile(const std::string& FileName, const std::string& Password, const std::string& Question,
                         const std::string& Answer, uint8_t DefaultCompression, int64_t MaxPartSize);

}  // namespace sfs
