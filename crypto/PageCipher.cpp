#include "crypto/PageCipher.h"

namespace sfs {

// Placeholder until the cipher lands: encryption fails like a cipher failure.
bool EncipherWithKeyText(const std::string&, uint8_t*, int32_t) { return false; }
bool DecipherWithKeyText(const std::string&, uint8_t*, int32_t) { return false; }

}  // namespace sfs
