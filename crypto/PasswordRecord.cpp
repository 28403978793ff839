#include "crypto/PasswordRecord.h"

#include "platform/Exception.h"

namespace sfs {

// Placeholder until the cipher lands: protected containers and files cannot be made or opened.
void MakePasswordRecord(TPasswordRecord&, const std::string&, const std::string&, const std::string&) {
  RaiseText("Encryption is not available in this build.");
}

bool VerifyPassword(const TPasswordRecord&, const std::string&, std::string&) { return false; }

}  // namespace sfs
