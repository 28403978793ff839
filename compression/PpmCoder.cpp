#include "compression/PpmCoder.h"

namespace sfs {

// Placeholder until the coder lands: every call fails.
int32_t PpmCompress(const uint8_t*, int32_t, uint8_t*, int32_t, int32_t, int32_t) { return 0; }
int32_t PpmDecompress(const uint8_t*, int32_t, uint8_t*, int32_t) { return 0; }

}  // namespace sfs
