/*
 * Turns directory records into their 512 stored bytes and back, and supplies the name, time, path
 * and mask helpers that go with them. EncodeDirRecord and DecodeDirRecord share one set of offset
 * constants, so a record that is written and read again keeps its reserved bytes too.
 * SetRecordName and RecordName are the matching pair for the fixed name field. The functions keep
 * no state; NowFileTime alone depends on more than its arguments, namely the clock and the local
 * time zone.
 */
#include "sfs/engine/DirRecord.h"

#include <algorithm>
#include <cstring>

#include "platform/Clock.h"
#include "platform/FileTime.h"
#include "platform/LittleEndian.h"

namespace sfs {

void EncodeDirRecord(const TDirRecord& R, std::span<uint8_t, kDirRecordSize> Out) {
  uint8_t* P = Out.data();
  PutLEInt32(P + kDirFirstMapPageNoOffset, R.FirstMapPageNo);
  PutLEInt64(P + kDirSizeOffset, R.Size);
  PutLEInt64(P + kDirCreationTimeOffset, R.CreationTime);
  PutLEInt64(P + kDirLastWriteTimeOffset, R.LastWriteTime);
  PutLEInt64(P + kDirLastAccessTimeOffset, R.LastAccessTime);
  PutLEInt32(P + kDirAttributesOffset, R.Attributes);
  PutLEInt32(P + kDirParentIDOffset, R.ParentID);
  std::copy(R.Reserved44.begin(), R.Reserved44.end(), P + kDirReserved44Offset);
  std::copy(R.PasswordRecord.begin(), R.PasswordRecord.end(), P + kDirPasswordRecordOffset);
  P[kDirIsDirectoryOffset] = R.IsDirectory;
  P[kDirDeletedOffset] = R.Deleted;
  P[kDirHasPasswordOffset] = R.HasPassword;
  P[kDirReserved223Offset] = R.Reserved223;
  std::memcpy(P + kDirNameOffset, R.Name.data(), kDirNameSize);
  std::copy(R.Reserved484.begin(), R.Reserved484.end(), P + kDirReserved484Offset);
}

bool DecodeDirRecord(std::span<const uint8_t> In, TDirRecord& R) {
  if (In.size() < kDirRecordSize) return false;
  const uint8_t* P = In.data();
  // Fills the numbers and flags only; the byte arrays, the name and the reserved byte are copied
  // by the lines below.
  DecodeDirRecordFields(P, R);
  std::copy_n(P + kDirReserved44Offset, R.Reserved44.size(), R.Reserved44.begin());
  std::copy_n(P + kDirPasswordRecordOffset, R.PasswordRecord.size(), R.PasswordRecord.begin());
  R.Reserved223 = P[kDirReserved223Offset];
  std::memcpy(R.Name.data(), P + kDirNameOffset, kDirNameSize);
  std::copy_n(P + kDirReserved484Offset, R.Reserved484.size(), R.Reserved484.begin());
  return true;
}

void ClearRecord(TDirRecord& R) { R = TDirRecord{}; }

void SetRecordName(TDirRecord& R, std::string_view Name) {
  const size_t Zero = Name.find('\0');
  if (Zero != std::string_view::npos) Name = Name.substr(0, Zero);
  Name = Name.substr(0, kDirNameMaxLength);
  // Clearing first removes the tail of a longer earlier name and leaves the terminator in place,
  // since at most 259 of the 260 bytes are overwritten.
  R.Name.fill('\0');
  std::copy(Name.begin(), Name.end(), R.Name.begin());
}

std::string_view RecordName(const TDirRecord& R) {
  const void* Zero = std::memchr(R.Name.data(), 0, kDirNameSize);
  const size_t Length = Zero == nullptr ? kDirNameSize : static_cast<size_t>(static_cast<const char*>(Zero) - R.Name.data());
  return {R.Name.data(), Length};
}

int64_t NowFileTime() {
  const int64_t Utc = UnixMicrosToFileTime(ClockNow());
  constexpr int64_t TwoSeconds = 2 * kFileTimeTicksPerSecond;
  int64_t Local = 0, Back = 0;
  uint16_t Date = 0, Time = 0;
  // The offset is the one in force now: converting the local time back
  // through the time-zone database would be ambiguous when clocks go back.
  if (FileTimeToLocalFileTime(Utc, Local) && FileTimeToDosDateTime(Local, Date, Time) &&
      DosDateTimeToFileTime(Date, Time, Back))
    return Back - (Local - Utc);
  // The remainder of a negative number is negative in C++, so it is shifted into 0..TwoSeconds-1
  // to round down on both sides of zero. With a step of 10, -3 gives a remainder of 7 and ends at
  // -10.
  return Utc - ((Utc % TwoSeconds) + TwoSeconds) % TwoSeconds;
}

bool SplitPath(std::string_view Path, std::string& Folder, std::string& Name) {
  if (Path.size() < 2) return false;
  size_t I = Path.size() - 1;  // the last character is never the split point
  do {
    --I;
    if (IsPathSeparator(Path[I])) {
      Folder = I == 0 ? std::string("\\") : std::string(Path.substr(0, I));
      std::string_view Rest = Path.substr(I + 1);
      if (!Rest.empty() && IsPathSeparator(Rest.back())) Rest.remove_suffix(1);
      Name = std::string(Rest);
      return true;
    }
  } while (I > 0);
  return false;
}

std::string_view ExcludeTrailingSeparator(std::string_view Path) {
  if (Path.size() > 1 && IsPathSeparator(Path.back())) Path.remove_suffix(1);
  return Path;
}

bool MatchesMask(std::string_view Name, std::string_view Mask, bool IgnoreCase) {
  if (Mask == "*.*") return true;
  auto Same = [IgnoreCase](char M, char N) {
    const auto A = static_cast<uint8_t>(M), B = static_cast<uint8_t>(N);
    if (A == B) return true;
    // 'A' (65) and 'a' (97) differ by 32 and their AND is 65, so they match. '@' (64) and '`' (96)
    // also differ by 32, but their AND is exactly 64, so they do not.
    return IgnoreCase && (A > B ? A - B : B - A) == 32 && (A & B) > 64;
  };
  // Greedy scan that returns to the last "*" on a mismatch. A "*" that
  // stands before the rest "*.*" matches any non-empty rest of the name, and
  // a used-up name matches only a used-up mask or a lone trailing "*".
  const size_t N = Name.size(), M = Mask.size();
  size_t I = 0, J = 0;
  size_t StarI = std::string_view::npos, StarJ = 0;
  while (J < N) {
    if (I < M && Mask[I] == '*') {
      if (Mask.substr(I + 1) == "*.*") return true;
      StarI = I++;
      StarJ = J;
    } else if (I < M && (Mask[I] == '?' || Same(Mask[I], Name[J]))) {
      ++I;
      ++J;
    } else if (StarI != std::string_view::npos) {
      // Lets the last star swallow one more character and retries the mask behind it. For "aab"
      // against "*ab", the 'b' fails on the second 'a', the star then takes the first 'a', and
      // "ab" matches the rest.
      I = StarI + 1;
      J = ++StarJ;
    } else {
      return false;
    }
  }
  return I == M || Mask.substr(I) == "*";
}

}  // namespace sfs
