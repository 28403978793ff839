#pragma once
// The 172-byte password record that guards a container's (or a file's) key.

#include <array>
#include <cstdint>
#include <string>

namespace sfs {

inline constexpr size_t kPasswordRecordSize = 172;
using TPasswordRecord = std::array<uint8_t, kPasswordRecordSize>;

// Fills Record from the three texts. Raises "Password length should be shorter
// then 32" / "Question length should be shorter then 100" for over-long texts.
void MakePasswordRecord(TPasswordRecord& Record, const std::string& Password, const std::string& Question,
                        const std::string& Answer);

// True when Password deciphers the record's key to its stored CRC; Key then
// holds the 33-byte key text (32 key bytes and a zero). An empty Password
// gives false and leaves Key alone.
bool VerifyPassword(const TPasswordRecord& Record, const std::string& Password, std::string& Key);

}  // namespace sfs
