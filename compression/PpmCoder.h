#pragma once
#ifndef SFS_INTERNAL
#error "compression internal header: include compression/Compress.h instead"
#endif
// The PPM coder behind compression methods 3, 4 and 6.

#include <cstdint>

namespace sfs {

// Compresses SourceSize bytes into Dest (room for DestCapacity bytes) with a
// model of MemoryMB MiB and the given maximum order. Returns the bytes written
// (4-byte header included), or 0 on failure: bad order or memory size, no
// heap, or output that would not fit into DestCapacity.
int32_t PpmCompress(const uint8_t* Source, int32_t SourceSize, uint8_t* Dest, int32_t DestCapacity,
                    int32_t MemoryMB, int32_t Order);

// Decodes a stream into Dest (room for DestCapacity bytes). Returns the bytes
// decoded, or 0 on failure (foreign variant, order 1, no heap, or more
// symbols than DestCapacity; PastCapacity, when given, is set true for the last).
int32_t PpmDecompress(const uint8_t* Source, int32_t SourceSize, uint8_t* Dest, int32_t DestCapacity,
                      bool* PastCapacity = nullptr);

}  // namespace sfs
