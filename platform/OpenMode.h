#pragma once
// Open modes of containers and of files inside them: kModeCreate creates;
// any other value opens, its low two bits giving the access (0 read only,
// 1 write only, 2 read and write) and bit 0x10 asking for exclusive use.

#include <cstdint>

namespace sfs {

inline constexpr uint16_t kModeCreate = 0xFFFF;
inline constexpr uint16_t kModeAccessMask = 3;
inline constexpr uint16_t kModeReadOnly = 0;
inline constexpr uint16_t kModeWriteOnly = 1;
inline constexpr uint16_t kModeReadWrite = 2;
inline constexpr uint16_t kModeExclusive = 0x10;

}  // namespace sfs
