#pragma once
// The stream over one container file that keeps its contents either as stored
// (a pass-through) or as independently compressed blocks of fixed size, so a
// read or write touches only the blocks of its range. The stored layout is in
// sfs/CompressedLayout.h.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Stream.h"
#include "sfs/CompressedLayout.h"

namespace sfs {

class TSFSHeadersArray;

inline constexpr int32_t kPassThroughCopyBufferSize = 0x100000;

// Messages.
inline constexpr const char* kAdvNoSystem = "TSFSAdvancedFileStream.Create - SingleFileSystem = nil.";
inline constexpr const char* kAdvCreateWriteError =
    "TSFSAdvancedFileStream.Create - error writing to data stream. May be data stream in read only mode.";
inline constexpr const char* kAdvDecompressionError = "TSFSAdvancedFileStream.LoadBlock - decompression error.";
inline constexpr const char* kAdvInvalidSize = "TSFSAdvancedFileStream.LoadBlock - decompression error, invalid size.";
inline constexpr const char* kAdvCrcError = "TSFSAdvancedFileStream.LoadBlock - decompression crc error.";
inline constexpr const char* kAdvCompressionError =
    "TSFSAdvancedFileStream.PrepareBufferForWriting - compression error in PrepareBuffer.";
inline constexpr const char* kAdvSetSizeWhere = "TSFSAdvancedFileStream.SetSize";
inline constexpr const char* kAdvExtendError = "error extending file. NewSize = ";
inline constexpr const char* kAdvExtendErrorExt = ", extSize = ";
// Damaged or hostile headers, and files that would outgrow 32-bit offsets.
inline constexpr const char* kAdvLoadHeaderWhere = "TSFSAdvancedFileStream.LoadHeader";
inline constexpr const char* kAdvBadBlockSize = "invalid block size = ";
inline constexpr const char* kAdvBadBlockCount = "invalid block count = ";
inline constexpr const char* kAdvBadExtraSize = "invalid extra size = ";
inline constexpr const char* kAdvBadBlockHeader = "damaged block header, block = ";
inline constexpr const char* kAdvWriteWhere = "TSFSAdvancedFileStream.Write";
inline constexpr const char* kAdvTooLarge = "compressed file would pass 4 GiB of stored bytes.";
inline constexpr const char* kAdvBadSize = "invalid size = ";
inline constexpr const char* kAdvReadAtWhere = "TSFSAdvancedFileStream.ReadAt";

class TSFSAdvancedFileStream final : public TStream {
 public:
  using TProgressEvent = std::function<void(TStream* Sender, double Percent)>;

  // Takes Inner (the stored bytes) and initialises: CompressionMethod 0 means
  // DefaultMethod. A NewFile with method 0 is an empty pass-through; a NewFile
  // with another method gets a fresh 128-byte header (Inner is cut to it). An
  // existing file is compressed when its stored bytes start with an "AACS"
  // header. A block chain shorter than the header's count is cut to the blocks
  // whose header lies wholly in the file: in memory and in the stored file,
  // or in memory only when ReadOnly (the container is read-only).
  // Raises kAdvNoSystem without Inner, kAdvCreateWriteError when the new header
  // cannot be written, "Stream read error" on a short header read, and
  // "TSFSAdvancedFileStream.LoadHeader - ..." for a damaged header (block size
  // outside 1..16 MiB, negative count, extra size outside the file, a block
  // header with impossible sizes or a NextOffset behind its payload or past
  // the end of the stored file).
  TSFSAdvancedFileStream(std::unique_ptr<TStream> Inner, uint8_t CompressionMethod, uint8_t DefaultMethod,
                         bool NewFile, bool ReadOnly = false, std::string FileName = {});
  ~TSFSAdvancedFileStream() override;
  TSFSAdvancedFileStream(const TSFSAdvancedFileStream&) = delete;
  TSFSAdvancedFileStream& operator=(const TSFSAdvancedFileStream&) = delete;

  // Reads up to Count logical bytes at the position; 0 at or past the end.
  // Raises the LoadBlock messages for a block that fails to decode.
  int32_t Read(void* Buffer, int32_t Count) override;
  // Reads up to Count logical bytes at Offset without moving the position:
  // the block table gives the block of any offset, and only the blocks of the
  // range are decoded. The last decoded block is kept until the next call
  // that changes the file, so reads in small steps decode each block once.
  // Returns fewer bytes only at the end. Raises the LoadBlock messages,
  // "Stream read error" for a stored page that cannot be read, and
  // "TSFSAdvancedFileStream.ReadAt - invalid size = N" for a negative offset
  // or count.
  int32_t ReadAt(int64_t Offset, void* Buffer, int32_t Count) override;
  // Writes Count bytes at the position (a position past the end is first
  // filled with zeros) and returns Count, having written every touched block
  // and the header. Blocks behind one that grew move up. Raises the
  // PrepareBufferForWriting message, or the 4 GiB message, before any stored
  // byte changes; the stream then still describes its old contents.
  int32_t Write(const void* Buffer, int32_t Count) override;
  // Logical position; not clamped to the size, negative results become 0.
  int64_t Seek(int64_t Offset, uint16_t Origin) override;
  // Grows by writing zeros, shrinks by cutting blocks (the cut block is
  // recompressed and written at the new end). Raises for a negative size.
  void SetSize(int64_t NewSize) override;

  // Replaces the whole contents with Source's and restores both positions.
  // One CopyBufferSize chunk per write; compressed, with a worker pool, a
  // source of several blocks is compressed on the pool while this thread
  // reads ahead and writes the blocks in order, as they come.
  void LoadFromStream(TStream& Source);
  // LoadFromStream from a disk file opened for reading, writes by others denied.
  void LoadFromFile(const std::string& DiskFileName);

  // Called with (this, percent) during reads, writes and loads unless suppressed.
  TProgressEvent OnProgress;
  bool SuppressProgress = false;

  uint8_t Method() const { return FMethod; }
  bool Compressed() const { return FMethod != 0; }
  int32_t BlockSize() const { return FBlockSize; }
  int32_t BlockCount() const;
  int32_t CurrentBlock() const { return FCurrentBlock; }
  int32_t CopyBufferSize() const { return FCopyBufferSize; }
  int64_t CompressedSize() const { return FCompressedSize; }
  // (1 - CompressedSize / Size) x 100; 0 for a pass-through or empty stream.
  double CompressionRatio() const { return FCompressionRatio; }
  const std::string& FileName() const { return FFileName; }
  TStream& Inner() { return *FInner; }

 private:
  void Initialise(bool NewFile);
  void LoadHeader();
  void SaveHeader();
  // Block K's uncompressed bytes into Out (exactly its UncompressedSize).
  void LoadBlock(int32_t K, std::vector<uint8_t>& Out);
  // Block K's stored payload as it is.
  void ReadPayload(int32_t K, std::vector<uint8_t>& Out);
  // Payload of block K decoded into Out and checked against its header.
  // Touches nothing of the stream: tasks on the pool call it.
  void DecodePayload(int32_t K, const std::vector<uint8_t>& Payload, std::vector<uint8_t>& Out) const;
  // Block K decoded, for reading; valid until the next call or change.
  const std::vector<uint8_t>& DecodedBlock(int32_t K);
  // Compresses N bytes into Payload and, on success only, puts the new sizes
  // and checksum into Record.
  // Touches nothing of the stream: tasks on the pool call it.
  void PrepareBufferForWriting(const uint8_t* Buffer, int32_t N, std::array<uint8_t, 16>& Record,
                               std::vector<uint8_t>& Payload) const;
  int32_t WriteBlocks(const uint8_t* Buffer, int32_t Count);
  // LoadFromStream's compressed path for a source of several blocks: the
  // pool compresses while this thread reads ahead and writes in order.
  void LoadBlocksAlongside(TStream& Source, int64_t SourceSize);
  // Appends a block whose Record and Payload PrepareBufferForWriting made for
  // its N bytes, at the end of a stream that ends on a block boundary: the
  // stored bytes are those a write of the N bytes there leaves. The caller
  // has checked that its blocks fit (CheckBlocksFit).
  void AppendPrepared(int32_t N, std::array<uint8_t, 16> Record, const std::vector<uint8_t>& Payload);
  void ExtendTo(int64_t NewSize);
  void ShrinkTo(int64_t NewSize);
  int64_t NextOffsetBase(int32_t K) const;
  void CheckBlocksFit(int64_t Blocks, const char* Where) const;
  void UpdateRatio();
  void ReportProgress(double Percent);

  int32_t FCopyBufferSize = kPassThroughCopyBufferSize;
  double FProgressDone = 0;
  double FProgressBlocks = 0;
  std::unique_ptr<TSFSHeadersArray> FBlocks;
  int64_t FSize = 0;
  int64_t FCompressedSize = 0;
  int32_t FCurrentBlock = 0;
  int64_t FPosition = 0;
  uint8_t FMethod = 0;
  double FCompressionRatio = 0;
  std::string FFileName;
  std::unique_ptr<TStream> FInner;
  std::array<uint8_t, kAacsHeaderSize> FHeader{};
  bool FReadOnly = false;
  int32_t FBlockSize = 0;   // from the header
  int32_t FExtraSize = 0;   // from the header
  // Scratch buffers kept between calls so the block path allocates little.
  std::vector<uint8_t> FBlockBuffer;
  std::vector<uint8_t> FStoredBuffer;
  std::vector<std::vector<uint8_t>> FPayloads;
  std::vector<std::vector<uint8_t>> FWholePayloads;  // blocks compressed together on the pool
  // Blocks decoded for reading (Read and ReadAt), from FDecodedFirst on (-1:
  // none): the block being read and those decoded ahead of a forward read.
  int32_t FDecodedFirst = -1;
  std::vector<std::vector<uint8_t>> FDecoded;
  std::vector<uint8_t> FDecodedOk;  // bytes, not bits: tasks set them at once
  std::vector<std::vector<uint8_t>> FDecodedPayloads;
};

}  // namespace sfs
