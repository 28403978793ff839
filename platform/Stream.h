#pragma once
// The stream base and its memory and disk streams. Streams over files in a
// container (and the cryptographic stream actions) derive from TStream.

#include <cstdint>
#include <string>
#include <vector>

// Relative, so that the installed copy below include/sfs finds its neighbour.
#include "Exception.h"

namespace sfs {

inline constexpr const char* kStreamReadError = "Stream read error";
inline constexpr const char* kStreamWriteError = "Stream write error";

// Seek origins: from the beginning, from the current position, from the end.
enum TSeekOrigin : uint16_t { soBeginning = 0, soCurrent = 1, soEnd = 2 };

class TStream {
 public:
  virtual ~TStream() = default;

  // Size by seeking to the end and back to the remembered position.
  virtual int64_t GetSize();
  virtual void SetSize(int64_t NewSize) = 0;
  // Moves up to Count bytes; returns how many moved (0 at the end).
  virtual int32_t Read(void* Buffer, int32_t Count) = 0;
  virtual int32_t Write(const void* Buffer, int32_t Count) = 0;
  // Returns the new position.
  virtual int64_t Seek(int64_t Offset, uint16_t Origin) = 0;
  // Reads up to Count bytes at Offset. Here: a seek and a read, so the
  // position moves; streams that can read in place override it and leave
  // the position alone. A negative result is a failure code of the stream.
  virtual int32_t ReadAt(int64_t Offset, void* Buffer, int32_t Count);

  // The 32-bit forms: the offset is sign-extended, the result is the low 32 bits.
  int32_t Seek32(int32_t Offset, uint16_t Origin) { return static_cast<int32_t>(Seek(Offset, Origin)); }
  void SetSize32(int32_t NewSize) { SetSize(NewSize); }

  int64_t GetPosition() { return Seek(0, soCurrent); }
  void SetPosition(int64_t Position) { Seek(Position, soBeginning); }

  // One Read (Write) call; raises "Stream read error" ("Stream write error")
  // when fewer than Count bytes moved.
  void ReadBuffer(void* Buffer, int32_t Count);
  void WriteBuffer(const void* Buffer, int32_t Count);

  // Copies Count bytes from Source's position (0: all of Source from its start).
  int64_t CopyFrom(TStream& Source, int64_t Count);
};

class TMemoryStream final : public TStream {
 public:
  TMemoryStream() = default;
  explicit TMemoryStream(std::vector<uint8_t> Bytes) : FBytes(std::move(Bytes)) {}

  void SetSize(int64_t NewSize) override;
  int32_t Read(void* Buffer, int32_t Count) override;
  int32_t Write(const void* Buffer, int32_t Count) override;
  int64_t Seek(int64_t Offset, uint16_t Origin) override;
  int64_t GetSize() override { return static_cast<int64_t>(FBytes.size()); }

  std::vector<uint8_t>& Bytes() { return FBytes; }
  const std::vector<uint8_t>& Bytes() const { return FBytes; }

 private:
  std::vector<uint8_t> FBytes;
  int64_t FPosition = 0;
};

// A disk file as a stream. Open modes follow the platform's file stream:
// fmCreate makes or empties the file; the others open an existing one.
enum TFileMode : uint32_t {
  fmOpenRead = 0x0000,
  fmOpenWrite = 0x0001,
  fmOpenReadWrite = 0x0002,
  fmShareExclusive = 0x0010,
  fmShareDenyWrite = 0x0020,
  fmShareDenyNone = 0x0040,
  fmCreate = 0xFFFF,
};

class TFileStream final : public TStream {
 public:
  // Raises Exception "Cannot open file \"name\". <reason>" (or "Cannot create
  // file ...") when the file cannot be opened or locked as asked.
  TFileStream(const std::string& FileName, uint32_t Mode);
  ~TFileStream() override;
  TFileStream(const TFileStream&) = delete;
  TFileStream& operator=(const TFileStream&) = delete;

  void SetSize(int64_t NewSize) override;
  int32_t Read(void* Buffer, int32_t Count) override;
  int32_t Write(const void* Buffer, int32_t Count) override;
  int64_t Seek(int64_t Offset, uint16_t Origin) override;
  int64_t GetSize() override;

  const std::string& FileName() const { return FFileName; }
  int Handle() const { return FHandle; }

 private:
  std::string FFileName;
  int FHandle = -1;
  int64_t FPosition = 0;
};

}  // namespace sfs
