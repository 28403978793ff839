/*
 * Presents a stored file made of a header and a chain of separately compressed blocks as one
 * plain, seekable stream. LoadHeader walks the chain into FBlocks, the table of block records and
 * stored offsets; reads then map a position to a block by division and fetch it through
 * DecodedBlock, which keeps the last decoded blocks. Writes compress into memory first, then place
 * the blocks and save the header, and they drop the decoded blocks by setting FDecodedFirst to -1.
 * A stored file without the signature gets FMethod 0, and reading, writing, seeking and resizing
 * then go straight to FInner. Large imports compress on the worker pool, but stored bytes are
 * written by one thread in block order.
 */
#include "sfs/AdvancedFileStream.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>

#include "compression/Compress.h"
#include "crypto/Checksum.h"
#include "platform/WorkerPool.h"
#include "sfs/engine/SFSHeadersArray.h"

namespace sfs {

namespace {

// Block records are read and written as kBlockHeaderSize bytes of a THeaderBytes, so the two
// constants have to agree.
static_assert(kBlockHeaderSize == static_cast<int32_t>(kHeaderBytesSize));

// The smallest a block can take in the stored file: its header and one byte.
constexpr int64_t kMinStoredBlock = kBlockHeaderSize + 1;
// Blocks decoded ahead of a forward read at most, and what bounds a load's
// ring of blocks: enough to keep the pool busy, bounded in memory.
constexpr int32_t kMaxBlocksAtOnce = 16;

// Sets a flag for a scope and gives it back its previous value on every way out.
class TSuppressGuard {
 public:
  explicit TSuppressGuard(bool& Flag) : FFlag(Flag), FPrevious(Flag) { FFlag = true; }
  // Restoring the earlier value, not false, keeps reports off when the guard sits inside a scope
  // that had already suppressed them.
  ~TSuppressGuard() { FFlag = FPrevious; }
  TSuppressGuard(const TSuppressGuard&) = delete;
  TSuppressGuard& operator=(const TSuppressGuard&) = delete;

 private:
  bool& FFlag;
  bool FPrevious;
};

}  // namespace

TSFSAdvancedFileStream::TSFSAdvancedFileStream(std::unique_ptr<TStream> Inner, uint8_t CompressionMethod,
                                               uint8_t DefaultMethod, bool NewFile, bool ReadOnly,
                                               std::string FileName)
    : FBlocks(std::make_unique<TSFSHeadersArray>()),
      FFileName(std::move(FileName)),
      FInner(std::move(Inner)),
      FReadOnly(ReadOnly) {
  // Without a stored file there is no container behind this stream.
  if (!FInner) RaiseText(kAdvNoSystem);
  // This choice lasts for a new file only: for an existing one LoadHeader replaces FMethod with
  // the stored method, or with 0 when there is no signature.
  FMethod = CompressionMethod != 0 ? CompressionMethod : DefaultMethod;
  Initialise(NewFile);
}

// Destroying FBlocks needs the complete TSFSHeadersArray, which is included here.
TSFSAdvancedFileStream::~TSFSAdvancedFileStream() = default;

int32_t TSFSAdvancedFileStream::BlockCount() const { return FBlocks->ItemCount(); }

void TSFSAdvancedFileStream::Initialise(bool NewFile) {
  FDecodedFirst = -1;
  FCopyBufferSize = kPassThroughCopyBufferSize;
  SuppressProgress = false;
  FSize = FInner->GetSize();
  FInner->Seek(0, soBeginning);
  FBlocks->SetSize(0);
  // A new file without compression gets no header at all, and FInner is used as it stands.
  if (NewFile && FMethod == 0) return;
  if (NewFile) {
    InitAacsHeader(FHeader.data(), BlockSizeForMethod(FMethod), FMethod);
    FInner->Seek(0, soBeginning);
    if (FInner->Write(FHeader.data(), kAacsHeaderSize) < kAacsHeaderSize) RaiseText(kAdvCreateWriteError);
    // Cuts off whatever the inner stream held before, so that LoadHeader below reads back an empty
    // container and sets up the state by the same path as for an existing file.
    FInner->SetSize(kAacsHeaderSize);
  }
  FInner->Seek(0, soBeginning);
  FSize = 0;
  LoadHeader();
  FCurrentBlock = 0;
  FPosition = 0;
  SuppressProgress = false;
  FInner->Seek(0, soBeginning);
}

void TSFSAdvancedFileStream::LoadHeader() {
  FDecodedFirst = -1;
  const int64_t Remembered = FInner->Seek(0, soCurrent);
  FCompressedSize = 0;
  const int64_t StoredSize = FInner->GetSize();
  FInner->Seek(0, soBeginning);
  bool IsCompressed = false;
  if (StoredSize >= kAacsHeaderSize) {
    FInner->ReadBuffer(FHeader.data(), kAacsHeaderSize);
    IsCompressed = HasAacsSignature(FHeader.data(), StoredSize);
  }
  // A file shorter than the header, or one without the signature, is taken as plain data. FMethod
  // 0 is what switches the other methods to passing their calls through.
  if (!IsCompressed) {
    FSize = StoredSize;
    FMethod = 0;
    FInner->Seek(Remembered, soBeginning);
    UpdateRatio();
    return;
  }

  // Everything below is checked before it sizes an allocation or a loop.
  const TAacsHeader Head = DecodeAacsHeader(FHeader.data());
  switch (ValidateAacsHeader(Head, StoredSize)) {
    case TAacsHeaderFault::BlockSize: RaiseError(kAdvLoadHeaderWhere, kAdvBadBlockSize, Head.BlockSize);
    case TAacsHeaderFault::BlockCount: RaiseError(kAdvLoadHeaderWhere, kAdvBadBlockCount, Head.BlockCount);
    case TAacsHeaderFault::ExtraSize: RaiseError(kAdvLoadHeaderWhere, kAdvBadExtraSize, Head.ExtraSize);
    case TAacsHeaderFault::None: break;
  }
  const int32_t BlockSize = Head.BlockSize;
  const int32_t HeaderCount = Head.BlockCount;
  const int32_t ExtraSize = Head.ExtraSize;
  FBlockSize = BlockSize;
  FExtraSize = ExtraSize;
  FBlocks->SetSize(0);
  FMethod = Head.CompressionMethod;
  FSize = 0;

  // The first block starts after the fixed header and the extra bytes; each later one starts where
  // the record before it says. P is thus the end of the accepted chain at any time.
  int64_t P = int64_t{kAacsHeaderSize} + ExtraSize;
  THeaderBytes Record{};
  int32_t PreviousSize = 0;
  for (int32_t K = 0; K < HeaderCount; ++K) {
    if (StoredSize - P < kBlockHeaderSize) {
      // The chain ends early (an interrupted write): keep the whole blocks.
      SetAacsBlockCount(FHeader.data(), K);
      // A read-only stream corrects the count in its own copy of the header and leaves the stored
      // file alone. Otherwise the file is cut at the end of the last whole block and the header
      // saved to match.
      if (!FReadOnly) {
        FInner->SetSize(P);
        SaveHeader();
      }
      break;
    }
    FInner->Seek(P, soBeginning);
    FInner->ReadBuffer(Record.data(), kBlockHeaderSize);
    const TBlockHeader H = DecodeBlockHeader(Record.data());
    const int64_t PayloadEnd = P + kBlockHeaderSize + int64_t{H.CompressedSize};
    // The next offset may lie past the end of the payload, since WriteBlocks leaves a gap when a
    // rewritten block gets smaller, but not before it or beyond the file. P therefore grows with
    // each step and the walk cannot loop. The limit on the uncompressed size keeps a block within
    // the buffers sized by FBlockSize.
    if (H.CompressedSize <= 0 || H.UncompressedSize <= 0 || H.UncompressedSize > BlockSize ||
        int64_t{H.NextOffset} < PayloadEnd || int64_t{H.NextOffset} > StoredSize)
      RaiseError(kAdvLoadHeaderWhere, kAdvBadBlockHeader, K);
    // Only the last block may be short; positions map to blocks by division.
    if (K > 0 && PreviousSize != BlockSize) RaiseError(kAdvLoadHeaderWhere, kAdvBadBlockHeader, K - 1);
    PreviousSize = H.UncompressedSize;
    FSize += H.UncompressedSize;
    FCompressedSize += H.CompressedSize;
    FBlocks->Add(Record, P);
    P = H.NextOffset;
  }
  FInner->Seek(Remembered, soBeginning);
  // Copying in steps of one block makes the plain loop in LoadFromStream write whole blocks, so
  // none is decoded and compressed again.
  FCopyBufferSize = FBlockSize;
  UpdateRatio();
}

void TSFSAdvancedFileStream::SaveHeader() {
  FInner->Seek(0, soBeginning);
  FInner->WriteBuffer(FHeader.data(), kAacsHeaderSize);
}

// Uses the table's current size and offset for block K. WriteBlocks depends on this: it must read
// old blocks before it changes their records or offsets.
void TSFSAdvancedFileStream::ReadPayload(int32_t K, std::vector<uint8_t>& Out) {
  const int32_t Size = BlockCompressedSize(FBlocks->Header(K).data());
  Out.resize(static_cast<size_t>(std::max(Size, 0)));
  // A payload cut short by the end of the stored file cannot be decoded.
  if (Size <= 0 || FInner->ReadAt(FBlocks->Offset(K) + kBlockHeaderSize, Out.data(), Size) != Size)
    RaiseText(kAdvDecompressionError);
}

void TSFSAdvancedFileStream::LoadBlock(int32_t K, std::vector<uint8_t>& Out) {
  if (K < 0 || K >= FBlocks->ItemCount()) RaiseText(kAdvDecompressionError);
  ReadPayload(K, FStoredBuffer);
  DecodePayload(K, FStoredBuffer, Out);
}

// Works on its arguments and reads the table without changing it, which lets DecodedBlock run it
// for several blocks at once. The size is checked before the checksum, because the checksum covers
// N bytes of Out.
void TSFSAdvancedFileStream::DecodePayload(int32_t K, const std::vector<uint8_t>& Payload,
                                           std::vector<uint8_t>& Out) const {
  const TBlockHeader H = DecodeBlockHeader(FBlocks->Header(K).data());
  int32_t N = H.UncompressedSize;
  if (!DecompressBuffer(Payload.data(), H.CompressedSize, Out, FMethod, N)) RaiseText(kAdvDecompressionError);
  if (N != H.UncompressedSize) RaiseText(kAdvInvalidSize);
  if (ComputeChecksum(Out.data(), N, kChecksumCrc16) != H.Checksum) RaiseText(kAdvCrcError);
}

// The reference stays good until the next call that decodes or the next change to the held blocks.
// Reading straight on widens the batch: with 8 threads and 20 blocks, block 0 is decoded alone,
// then 1 to 8, 9 to 16 and 17 to 19. A jump elsewhere, or a block whose decoding ahead failed, is
// decoded alone.
const std::vector<uint8_t>& TSFSAdvancedFileStream::DecodedBlock(int32_t K) {
  const auto Held = static_cast<int32_t>(FDecoded.size());
  if (FDecodedFirst >= 0 && K >= FDecodedFirst && K < FDecodedFirst + Held &&
      FDecodedOk[static_cast<size_t>(K - FDecodedFirst)])
    return FDecoded[static_cast<size_t>(K - FDecodedFirst)];
  if (K < 0 || K >= FBlocks->ItemCount()) RaiseText(kAdvDecompressionError);
  // Reading on from the blocks held: decode the next ones together on the pool.
  const bool Forward = FDecodedFirst >= 0 && K == FDecodedFirst + Held;
  TWorkerPool& Pool = TWorkerPool::Shared();
  const int32_t Ahead =
      Forward ? std::min({Pool.Threads(), kMaxBlocksAtOnce, FBlocks->ItemCount() - K}) : 1;
  // Nothing counts as held while the buffers are refilled. An exception below leaves -1 here, so a
  // half-filled batch is never taken for decoded blocks.
  FDecodedFirst = -1;
  FDecoded.resize(static_cast<size_t>(Ahead));
  FDecodedOk.assign(static_cast<size_t>(Ahead), false);
  if (FDecodedPayloads.size() < static_cast<size_t>(Ahead)) FDecodedPayloads.resize(static_cast<size_t>(Ahead));
  int32_t Read = 0;
  // Payloads are read one after another on the calling thread, as they share FInner; the pool gets
  // the decoding alone.
  for (; Read < Ahead; ++Read) {
    try {
      ReadPayload(K + Read, FDecodedPayloads[static_cast<size_t>(Read)]);
    } catch (...) {
      if (Read == 0) throw;
      break;  // raised when that block itself is read
    }
  }
  Pool.ParallelFor(Read, [&](int32_t I) {
    try {
      DecodePayload(K + I, FDecodedPayloads[static_cast<size_t>(I)], FDecoded[static_cast<size_t>(I)]);
      FDecodedOk[static_cast<size_t>(I)] = true;
    } catch (...) {
      // The block asked for must report its failure. One decoded ahead just keeps its flag unset,
      // and raises when the reader reaches it and it is decoded again.
      if (I == 0) throw;
    }
  });
  FDecodedFirst = K;
  return FDecoded[0];
}

// Fills in the sizes and the checksum but keeps the next offset found in Record; placing the block
// is the caller's part. No member is changed, so pool threads can call it side by side, each with
// its own Record and Payload.
void TSFSAdvancedFileStream::PrepareBufferForWriting(const uint8_t* Buffer, int32_t N, THeaderBytes& Record,
                                                     std::vector<uint8_t>& Payload) const {
  TBlockHeader H = DecodeBlockHeader(Record.data());
  H.UncompressedSize = N;
  H.Checksum = ComputeChecksum(Buffer, N, kChecksumCrc16);
  int32_t PayloadSize = 0;
  if (!CompressBuffer(Buffer, N, Payload, FMethod, PayloadSize)) {
    Payload.clear();
    RaiseText(kAdvCompressionError);
  }
  H.CompressedSize = PayloadSize;
  EncodeBlockHeader(H, Record.data());
}

// Gives the place where block K will start. During a rewrite Offset(K) still holds the old place,
// while the record before it already has its new next offset, so that record is the one to ask.
int64_t TSFSAdvancedFileStream::NextOffsetBase(int32_t K) const {
  return K == 0 ? FBlocks->Offset(0) : int64_t{BlockNextOffset(FBlocks->Header(K - 1).data())};
}

// Refuses a size that could not fit even if each block shrank to one byte. Callers run it before
// they narrow block numbers to 32 bits or size the table. Dividing the room avoids an overflow
// that multiplying a huge block count could cause.
void TSFSAdvancedFileStream::CheckBlocksFit(int64_t Blocks, const char* Where) const {
  const int64_t Room = kMaxAacsStoredSize - kAacsHeaderSize - FExtraSize;
  if (Blocks > Room / kMinStoredBlock) RaiseError(Where, kAdvTooLarge);
}

void TSFSAdvancedFileStream::UpdateRatio() {
  FCompressedSize = 0;
  for (int32_t K = 0; K < FBlocks->ItemCount(); ++K) FCompressedSize += BlockCompressedSize(FBlocks->Header(K).data());
  if (FMethod == 0 || FSize <= 0) {
    FCompressedSize = FSize;
    FCompressionRatio = 0;
  } else {
    // 25 stored bytes for 100 plain ones give 75; 110 stored bytes give -10, as compression may
    // enlarge data. Block headers are not counted.
    FCompressionRatio = (1.0 - static_cast<double>(FCompressedSize) / static_cast<double>(FSize)) * 100.0;
  }
}

void TSFSAdvancedFileStream::ReportProgress(double Percent) {
  if (OnProgress && !SuppressProgress) OnProgress(this, Percent);
}

int32_t TSFSAdvancedFileStream::Read(void* Buffer, int32_t Count) {
  ReportProgress(0);
  if (FMethod == 0) {
    const int32_t Result = FInner->Read(Buffer, Count);
    ReportProgress(100);
    return Result;
  }
  int32_t Result = 0;
  FProgressDone = 0;
  if (FPosition > FSize) return 0;
  // The block number is worked out afresh from the position, because the loop below does not
  // advance it when a read ends exactly on a block's last byte.
  if (FPosition < FSize) FCurrentBlock = static_cast<int32_t>(FPosition / FBlockSize);
  FProgressBlocks = FBlocks->ItemCount() - FCurrentBlock;
  auto* Out = static_cast<uint8_t*>(Buffer);
  while (FPosition < FSize && Result < Count) {
    ReportProgress(FProgressDone);
    const std::vector<uint8_t>& Block = DecodedBlock(FCurrentBlock);
    const auto Offset = static_cast<int32_t>(FPosition % FBlockSize);
    // The piece is the smallest of what is left in the block, in the request and in the file. With
    // blocks of 100, a size of 250 and a position of 180, a read of 100 takes 20 bytes and then
    // 50, and returns 70.
    int64_t N = FBlockSize - Offset;
    if (Result + N > Count) N = Count - Result;
    if (FPosition + N >= FSize) N = FSize - FPosition;
    // The table promised more than the block holds (only a damaged chain can).
    if (Offset + N > static_cast<int64_t>(Block.size())) RaiseText(kAdvInvalidSize);
    std::memcpy(Out + Result, Block.data() + Offset, static_cast<size_t>(N));
    Result += static_cast<int32_t>(N);
    if (Result < Count) ++FCurrentBlock;
    FPosition += N;
    FProgressDone += 100.0 / FProgressBlocks;
  }
  ReportProgress(100);
  return Result;
}

// Reads without using or moving FPosition, though it shares the decoded blocks with Read. It
// returns fewer bytes than asked at the end of the data, and 0 from there on.
int32_t TSFSAdvancedFileStream::ReadAt(int64_t Offset, void* Buffer, int32_t Count) {
  if (Offset < 0 || Count < 0) RaiseError(kAdvReadAtWhere, kAdvBadSize, Offset < 0 ? Offset : Count);
  if (FMethod == 0) {
    // An inner stream that reads in place leaves its position anyway; any other gets it back.
    const int64_t Position = FInner->Seek(0, soCurrent);
    const int32_t Result = FInner->ReadAt(Offset, Buffer, Count);
    FInner->Seek(Position, soBeginning);
    // A failed page must not pass for the end of the file.
    if (Result < 0) RaiseText(kStreamReadError);
    return Result;
  }
  auto* Out = static_cast<uint8_t*>(Buffer);
  int32_t Result = 0;
  while (Result < Count && Offset + Result < FSize) {
    const int64_t P = Offset + Result;
    const auto K = static_cast<int32_t>(P / FBlockSize);
    const std::vector<uint8_t>& Block = DecodedBlock(K);
    const auto InBlock = static_cast<int64_t>(P % FBlockSize);
    const int64_t N = std::min({static_cast<int64_t>(Block.size()) - InBlock, int64_t{Count - Result}, FSize - P});
    // The table promised more than the block holds (only a damaged chain can).
    if (N <= 0) RaiseText(kAdvInvalidSize);
    std::memcpy(Out + Result, Block.data() + InBlock, static_cast<size_t>(N));
    Result += static_cast<int32_t>(N);
  }
  return Result;
}

int32_t TSFSAdvancedFileStream::Write(const void* Buffer, int32_t Count) {
  // The held blocks may be about to change, so they are dropped before anything is written.
  FDecodedFirst = -1;
  ReportProgress(0);
  if (FMethod == 0) {
    const int32_t Result = FInner->Write(Buffer, Count);
    ReportProgress(100);
    return Result;
  }
  if (Count <= 0) return 0;
  // Writing past the end first fills the gap with zeros: with size 100 and position 250, SetSize
  // makes bytes 100 to 249 zero and the data follows at 250. SetSize moves the position, hence the
  // copy in P.
  if (FPosition > FSize) {
    const int64_t P = FPosition;
    FPosition = 0;
    SetSize(P);
    FPosition = P;
  }
  return WriteBlocks(static_cast<const uint8_t*>(Buffer), Count);
}

// Needs Count above 0 and a position no further than FSize. The first loop compresses everything
// into FPayloads while the stored file stays as it was; the second loop writes it out. With blocks
// of 100, a write of 100 bytes at 250 has E = 349 and touches blocks 2 and 3.
int32_t TSFSAdvancedFileStream::WriteBlocks(const uint8_t* Buffer, int32_t Count) {
  FDecodedFirst = -1;
  TSFSHeadersArray& Blocks = *FBlocks;
  const int64_t BlockSize = FBlockSize;
  const int64_t S = FPosition;
  const int64_t E = S + Count - 1;
  CheckBlocksFit(E / BlockSize + 1, kAdvWriteWhere);
  const auto First = static_cast<int32_t>(S / BlockSize);
  const auto Last = static_cast<int32_t>(E / BlockSize);
  const int32_t OldCount = Blocks.ItemCount();
  const int32_t OldLast = OldCount - 1;

  // What a failed compression must put back: nothing stored has changed by then.
  const int64_t OldSize = FSize;
  std::vector<THeaderBytes> OldRecords;
  for (int32_t I = First; I < OldCount; ++I) OldRecords.push_back(Blocks.Header(I));

  // Once true, later blocks change place: their next offsets are computed again, and those after
  // the write are carried along to the end of the file.
  bool Moved = false;
  if (Last > OldLast) {
    Moved = true;
    Blocks.SetSize(Last + 1);
    for (int32_t I = OldCount; I <= Last; ++I) {
      Blocks.Header(I).fill(0);
      Blocks.Offset(I) = 0;
    }
  }
  if (FSize <= 0) Blocks.Offset(0) = int64_t{kAacsHeaderSize} + FExtraSize;
  const int32_t BlockTotal = Blocks.ItemCount();
  FProgressDone = 0;
  // At least 1, as the progress step divides by it.
  FProgressBlocks = std::max(BlockTotal - FCurrentBlock, 1);
  if (S + Count > FSize) FSize = S + Count;
  // A size of 250 with blocks of 100 ends in a block of 50; a size of 300 ends in a full block,
  // not an empty one.
  const int64_t LastSize = FSize % BlockSize == 0 ? BlockSize : FSize % BlockSize;

  int32_t Processed = 0;
  try {
    // Blocks the write covers whole are compressed first, together on the
    // pool; the loop below only places them, in order, so the stored bytes
    // are those of one block at a time.
    auto NewSizeOf = [&](int32_t I) { return static_cast<int32_t>(I == BlockTotal - 1 ? LastSize : BlockSize); };
    // Whole is judged by the block's new size. With blocks of 100, a write covering 250 to 649
    // covers 3 to 5 whole; block 6 joins them if the file ends at 650, and does not if the file
    // goes on.
    auto Whole = [&](int32_t I) { return int64_t{I} * BlockSize >= S && int64_t{I} * BlockSize + NewSizeOf(I) - 1 <= E; };
    // The write starts and ends inside at most one block each; those between are whole.
    int32_t WholeFirst = First;
    while (WholeFirst <= Last && !Whole(WholeFirst)) ++WholeFirst;
    int32_t WholeLast = Last;
    while (WholeLast >= WholeFirst && !Whole(WholeLast)) --WholeLast;
    const int32_t WholeCount = WholeLast - WholeFirst + 1;
    // Kept between calls: a fresh buffer per block costs its pages' faults again.
    std::vector<std::vector<uint8_t>>& WholePayloads = FWholePayloads;
    std::vector<THeaderBytes> WholeRecords;
    TWorkerPool& Pool = TWorkerPool::Shared();
    if (WholeCount >= 2 && Pool.Threads() > 1) {
      if (WholePayloads.size() < static_cast<size_t>(WholeCount)) WholePayloads.resize(static_cast<size_t>(WholeCount));
      WholeRecords.resize(static_cast<size_t>(WholeCount));
      Pool.ParallelFor(WholeCount, [&](int32_t J) {
        const int32_t I = WholeFirst + J;
        // A copy, so that the table keeps the old record until the loop below reaches this block.
        // The copied next offset stays right as long as nothing moves.
        THeaderBytes Record = Blocks.Header(I);
        PrepareBufferForWriting(Buffer + (int64_t{I} * BlockSize - S), NewSizeOf(I), Record,
                                WholePayloads[static_cast<size_t>(J)]);
        WholeRecords[static_cast<size_t>(J)] = Record;
      });
    }
    int64_t P = S;
    for (int32_t I = First; I < BlockTotal; ++I) {
      if (I > Last && !Moved) break;
      ReportProgress(FProgressDone);
      if (static_cast<size_t>(Processed) == FPayloads.size()) FPayloads.emplace_back();
      std::vector<uint8_t>& Payload = FPayloads[static_cast<size_t>(Processed)];
      THeaderBytes& Record = Blocks.Header(I);
      const bool LastOfFile = I == BlockTotal - 1;
      const auto NewSize = static_cast<int32_t>(LastOfFile ? LastSize : BlockSize);
      // Taken before the record is overwritten, to tell below whether the block has outgrown its
      // place.
      const int32_t OldCompressed = BlockCompressedSize(Record.data());
      if (I > Last) {
        // Untouched, only moving: its stored bytes stay valid as they are.
        ReadPayload(I, Payload);
      } else {
        const auto Offset = static_cast<int32_t>(P % BlockSize);
        const auto N = static_cast<int32_t>(I == Last ? E % BlockSize - Offset + 1 : BlockSize - Offset);
        const uint8_t* Source = Buffer + (P - S);
        if (Offset == 0 && N == NewSize && !WholeRecords.empty() && I >= WholeFirst && I <= WholeLast) {
          std::swap(Payload, WholePayloads[static_cast<size_t>(I - WholeFirst)]);
          Record = WholeRecords[static_cast<size_t>(I - WholeFirst)];
        } else if (Offset == 0 && N == NewSize) {
          // The write covers the whole block: compress straight from the caller's bytes.
          PrepareBufferForWriting(Source, NewSize, Record, Payload);
        } else {
          if (I <= OldLast) {
            LoadBlock(I, FBlockBuffer);
            // An old last block may be short; widening the buffer to a full block gives the copy
            // below room for bytes beyond its old end.
            FBlockBuffer.resize(static_cast<size_t>(BlockSize));
          } else {
            FBlockBuffer.assign(static_cast<size_t>(BlockSize), 0);
          }
          std::memcpy(FBlockBuffer.data() + Offset, Source, static_cast<size_t>(N));
          PrepareBufferForWriting(FBlockBuffer.data(), NewSize, Record, Payload);
        }
      }
      const int32_t NewCompressed = BlockCompressedSize(Record.data());
      // A block that got smaller stays where it is and keeps its next offset, leaving a gap: 500
      // bytes becoming 480 leave 20 unused. One that grew pushes on all that follow, so the loop
      // then runs to the last block.
      if (NewCompressed > OldCompressed) Moved = true;
      if (LastOfFile || Moved) {
        const int64_t Next = NextOffsetBase(I) + NewCompressed + kBlockHeaderSize;
        // Checked before the offset is narrowed to the 32 bits of the record.
        if (Next > kMaxAacsStoredSize) RaiseError(kAdvWriteWhere, kAdvTooLarge);
        SetBlockNextOffset(Record.data(), static_cast<uint32_t>(Next));
      }
      ++Processed;
      P = int64_t{I + 1} * BlockSize;
      FProgressDone += 100.0 / FProgressBlocks;
    }
  } catch (...) {
    Blocks.SetSize(OldCount);
    for (int32_t I = First; I < OldCount; ++I) Blocks.Header(I) = OldRecords[static_cast<size_t>(I - First)];
    FSize = OldSize;
    throw;
  }
  FPosition = S + Count;

  if (Moved) {
    // The offsets change only now, because reading old payloads in the loop above needed the old
    // places.
    for (int32_t J = 1; J < BlockTotal; ++J) Blocks.Offset(J) = BlockNextOffset(Blocks.Header(J - 1).data());
  }
  // All payloads, including those of blocks that merely move, are in memory by now, so a block may
  // overwrite the old place of the next one.
  for (int32_t J = 0; J < Processed; ++J) {
    const int32_t I = First + J;
    const std::vector<uint8_t>& Payload = FPayloads[static_cast<size_t>(J)];
    ReportProgress(FProgressDone);
    FInner->Seek(Blocks.Offset(I), soBeginning);
    FInner->WriteBuffer(Blocks.Header(I).data(), kBlockHeaderSize);
    FInner->WriteBuffer(Payload.data(), static_cast<int32_t>(Payload.size()));
  }
  SetAacsBlockCount(FHeader.data(), BlockTotal);
  SaveHeader();
  // Keep a couple of payload buffers for the next call, not a whole rewrite's worth.
  if (FPayloads.size() > 2) FPayloads.resize(2);
  // And up to one per pool thread, for the next large write.
  const auto PoolBatch = static_cast<size_t>(std::min(TWorkerPool::Shared().Threads(), kMaxBlocksAtOnce));
  if (FWholePayloads.size() > PoolBatch) FWholePayloads.resize(PoolBatch);
  UpdateRatio();
  ReportProgress(100);
  return Count;
}

int64_t TSFSAdvancedFileStream::Seek(int64_t Offset, uint16_t Origin) {
  if (FMethod == 0) return FInner->Seek(Offset, Origin);
  int64_t Base = 0;
  switch (Origin) {
    case soBeginning: Base = 0; break;
    case soCurrent: Base = FPosition; break;
    case soEnd: Base = FSize; break;
    default: Base = FPosition; Offset = 0; break;
  }
  int64_t P = 0;
  // An overflowing sum is held at the nearest end of the range instead of wrapping round.
  if (__builtin_add_overflow(Base, Offset, &P)) P = Offset < 0 ? 0 : std::numeric_limits<int64_t>::max();
  // A position past the end is allowed here; Read then returns 0 and Write fills the gap.
  FPosition = P;
  if (FPosition <= 0) {
    FPosition = 0;
    FCurrentBlock = 0;
  } else if (FSize == 0) {
    FCurrentBlock = 0;
  } else {
    FCurrentBlock = static_cast<int32_t>(
        std::min<int64_t>(FPosition / FBlockSize, std::numeric_limits<int32_t>::max()));
  }
  return FPosition;
}

// Growing leaves the position at the new end. Shrinking moves it only if it would lie beyond the
// new end.
void TSFSAdvancedFileStream::SetSize(int64_t NewSize) {
  FDecodedFirst = -1;
  if (FMethod == 0) {
    FInner->SetSize(NewSize);
    return;
  }
  if (NewSize < 0) RaiseError(kAdvSetSizeWhere, kAdvBadSize, NewSize);
  FDecodedFirst = -1;
  if (NewSize == FSize) return;
  if (NewSize > FSize)
    ExtendTo(NewSize);
  else
    ShrinkTo(NewSize);
}

void TSFSAdvancedFileStream::ExtendTo(int64_t NewSize) {
  CheckBlocksFit((NewSize - 1) / FBlockSize + 1, kAdvSetSizeWhere);
  // Write continues from FPosition, which has to equal FSize here or Write would call SetSize
  // again.
  Seek(0, soEnd);
  const int64_t Extension = NewSize - FSize;
  // Zeros go in block-aligned pieces: the same blocks as one big write, without its buffer.
  const std::vector<uint8_t> Zeros(static_cast<size_t>(std::min<int64_t>(Extension, FBlockSize)), 0);
  int64_t Written = 0;
  {
    TSuppressGuard Suppress(SuppressProgress);
    while (Written < Extension) {
      // The first piece fills up the last block. With blocks of 100, growing from 250 to 420
      // writes 50, 100 and 20 zeros.
      const int64_t Room = FBlockSize - FPosition % FBlockSize;
      const auto N = static_cast<int32_t>(std::min(Extension - Written, Room));
      const int32_t Done = Write(Zeros.data(), N);
      if (Done != N) break;
      Written += Done;
    }
  }
  if (Written != Extension) {
    RaiseText(std::string(kAdvSetSizeWhere) + " - " + kAdvExtendError + std::to_string(NewSize) + kAdvExtendErrorExt +
              std::to_string(Extension));
  }
}

void TSFSAdvancedFileStream::ShrinkTo(int64_t NewSize) {
  TSFSHeadersArray& Blocks = *FBlocks;
  // NewSize is below FSize, so K names an existing block. With blocks of 100, shrinking to 250
  // compresses the first 50 bytes of block 2 again and keeps 3 blocks; shrinking to 200 drops
  // block 2 whole and keeps 2.
  const auto K = static_cast<int32_t>(NewSize / FBlockSize);
  const auto Rest = static_cast<int32_t>(NewSize % FBlockSize);
  const int64_t Cut = Blocks.Offset(K);
  std::vector<uint8_t> Payload;
  THeaderBytes Record = Blocks.Header(K);
  if (Rest > 0) {
    LoadBlock(K, FBlockBuffer);
    // The shortened block is compressed before the table or the file is touched, so a failure up
    // to here leaves both as they were.
    PrepareBufferForWriting(FBlockBuffer.data(), Rest, Record, Payload);
    const int64_t Next = Cut + BlockCompressedSize(Record.data()) + kBlockHeaderSize;
    if (Next > kMaxAacsStoredSize) RaiseError(kAdvSetSizeWhere, kAdvTooLarge);
    SetBlockNextOffset(Record.data(), static_cast<uint32_t>(Next));
  }
  const int32_t Kept = Rest > 0 ? K + 1 : K;
  Blocks.SetSize(Kept);
  if (Rest > 0) Blocks.Header(K) = Record;
  SetAacsBlockCount(FHeader.data(), Kept);
  SaveHeader();
  // The cut falls at the start of block K, and its new record and payload, if it is kept in part,
  // are appended there.
  FInner->SetSize(Cut);
  FInner->Seek(0, soEnd);
  if (Rest > 0) {
    FInner->WriteBuffer(Record.data(), kBlockHeaderSize);
    FInner->WriteBuffer(Payload.data(), static_cast<int32_t>(Payload.size()));
  }
  FSize = NewSize;
  if (FPosition > FSize) Seek(0, soEnd);
  UpdateRatio();
}

void TSFSAdvancedFileStream::LoadFromStream(TStream& Source) {
  const int64_t OwnPosition = Seek(0, soCurrent);
  const int64_t SourcePosition = Source.Seek(0, soCurrent);
  Source.Seek(0, soBeginning);
  SetSize(0);
  Seek(0, soBeginning);
  SuppressProgress = false;
  ReportProgress(0);
  const int64_t SourceSize = Source.GetSize();
  // The pool pays only for a compressed source of more than one block; anything else is copied in
  // the loop below.
  if (FMethod != 0 && SourceSize > FBlockSize && TWorkerPool::Shared().Threads() > 1) {
    LoadBlocksAlongside(Source, SourceSize);
  } else {
    // No larger than the source: most imported files are far smaller than a
    // block, and a block-sized buffer per file cost more than compressing it.
    std::vector<uint8_t> Chunk(static_cast<size_t>(std::clamp<int64_t>(SourceSize, 1, FCopyBufferSize)));
    for (int64_t Done = Source.Seek(0, soCurrent); Done < SourceSize; Done = Source.Seek(0, soCurrent)) {
      const auto N = static_cast<int32_t>(std::min<int64_t>(FCopyBufferSize, SourceSize - Done));
      {
        TSuppressGuard Suppress(SuppressProgress);
        Source.ReadBuffer(Chunk.data(), N);
        WriteBuffer(Chunk.data(), N);
      }
      ReportProgress(static_cast<double>(Source.Seek(0, soCurrent)) / static_cast<double>(SourceSize) * 100.0);
    }
  }
  Seek(OwnPosition, soBeginning);
  Source.Seek(SourcePosition, soBeginning);
  ReportProgress(100);
}

void TSFSAdvancedFileStream::LoadBlocksAlongside(TStream& Source, int64_t SourceSize) {
  // Each block passes through a slot: read by this thread, compressed by any,
  // written by this thread in order. Slots are reused round the ring, so at
  // most Ring blocks are in memory whatever the speed of each.
  enum class TState : uint8_t { Free, Read, Compressing, Done, Failed };
  struct TSlot {
    std::unique_ptr<uint8_t[]> In;  // not zeroed: a read fills it
    std::vector<uint8_t> Payload;
    THeaderBytes Record{};
    std::exception_ptr Error;
    TState State = TState::Free;
  };
  TWorkerPool& Pool = TWorkerPool::Shared();
  const int64_t BlockSize = FBlockSize;
  // Rounded up: 250 bytes in blocks of 100 make 3 blocks, of 100, 100 and 50 bytes.
  const int64_t Total = (SourceSize + BlockSize - 1) / BlockSize;
  CheckBlocksFit(Total, kAdvWriteWhere);
  const auto Ring = static_cast<int64_t>(std::min(2 * Pool.Threads() + 2, 2 * kMaxBlocksAtOnce + 2));
  // A source shorter than the ring gets a slot per block, and K % Ring is then K itself, so the
  // index stays in range.
  std::vector<TSlot> Slots(static_cast<size_t>(std::min(Ring, Total)));
  auto SlotOf = [&](int64_t K) -> TSlot& { return Slots[static_cast<size_t>(K % Ring)]; };
  auto SizeOf = [&](int64_t K) { return static_cast<int32_t>(std::min(BlockSize, SourceSize - K * BlockSize)); };

  std::mutex Mutex;
  std::condition_variable Changed;
  int64_t NextRead = 0;      // the lead's, read by the others under the mutex
  int64_t NextCompress = 0;  // the next block read and not yet taken
  bool Finished = false;

  // Called with the lock held, which it gives up while it compresses.
  auto CompressNext = [&](std::unique_lock<std::mutex>& Lock) {
    // The block is claimed under the lock, so no two threads take the same one. From then on the
    // slot belongs to this thread until its state becomes Done or Failed.
    const int64_t K = NextCompress++;
    TSlot& Slot = SlotOf(K);
    Slot.State = TState::Compressing;
    Lock.unlock();
    std::exception_ptr Error;
    try {
      Slot.Record.fill(0);
      PrepareBufferForWriting(Slot.In.get(), SizeOf(K), Slot.Record, Slot.Payload);
    } catch (...) {
      Error = std::current_exception();
    }
    Lock.lock();
    // The error waits in the slot until the lead reaches this block, so blocks before it are still
    // written.
    Slot.Error = Error;
    Slot.State = Error ? TState::Failed : TState::Done;
    Changed.notify_all();
  };

  // Writes the next block if it is ready, else reads ahead while the ring has room, else
  // compresses a block itself, and waits only when none of these is possible. Thus the load goes
  // on even if no helper ever runs.
  auto Lead = [&] {
    std::unique_lock Lock(Mutex);
    // However the lead ends, the helpers must stop waiting for it.
    struct TFinish {
      std::unique_lock<std::mutex>& Lock;
      bool& Finished;
      std::condition_variable& Changed;
      ~TFinish() {
        if (!Lock.owns_lock()) Lock.lock();
        Finished = true;
        Changed.notify_all();
      }
    } Finish{Lock, Finished, Changed};
    for (int64_t NextWrite = 0; NextWrite < Total;) {
      TSlot& Head = SlotOf(NextWrite);
      if (Head.State == TState::Failed) std::rethrow_exception(Head.Error);
      if (Head.State == TState::Done) {
        // Writing goes on without the lock. The lead alone uses the stored file and the table, and
        // helpers leave a slot marked Done alone.
        Lock.unlock();
        AppendPrepared(SizeOf(NextWrite), Head.Record, Head.Payload);
        ReportProgress(static_cast<double>(FSize) / static_cast<double>(SourceSize) * 100.0);
        Lock.lock();
        Head.State = TState::Free;
        ++NextWrite;
      } else if (NextRead < Total && NextRead - NextWrite < Ring) {
        // This slot is free, since the block a full ring earlier has been written. With a ring of
        // 10 and block 5 next to write, reading may go up to 14; block 15 needs the slot of block
        // 5.
        TSlot& Slot = SlotOf(NextRead);
        Lock.unlock();
        if (!Slot.In) Slot.In.reset(new uint8_t[static_cast<size_t>(BlockSize)]);
        Source.ReadBuffer(Slot.In.get(), SizeOf(NextRead));
        Lock.lock();
        Slot.State = TState::Read;
        ++NextRead;
        // Only helpers can be waiting, as the lead is running here, and one new block gives work
        // to one of them.
        Changed.notify_one();
      } else if (NextCompress < NextRead) {
        CompressNext(Lock);
      } else {
        // The next block to write is being compressed by a helper, whose notify_all ends the wait.
        // The state was tested under the same lock, so that signal cannot slip in between.
        Changed.wait(Lock);
      }
    }
  };
  auto Helper = [&] {
    std::unique_lock Lock(Mutex);
    while (!Finished) {
      if (NextCompress < NextRead)
        CompressNext(Lock);
      else
        Changed.wait(Lock);
    }
  };
  // The slots, lock and counters are locals captured by reference, so this call must not return
  // while a helper still uses them.
  Pool.RunAlongside(Lead, Helper);
  // Done once at the end, because it goes through all the blocks and AppendPrepared leaves it out.
  UpdateRatio();
}

// Adds one compressed block of N plain bytes after the last one. Blocks must come in order and all
// but the last must be full, as positions are mapped by division. It leaves FDecodedFirst alone,
// because the SetSize(0) before the load has already dropped the held blocks.
void TSFSAdvancedFileStream::AppendPrepared(int32_t N, THeaderBytes Record, const std::vector<uint8_t>& Payload) {
  TSFSHeadersArray& Blocks = *FBlocks;
  const int32_t K = Blocks.ItemCount();
  const int64_t Offset =
      K == 0 ? int64_t{kAacsHeaderSize} + FExtraSize : int64_t{BlockNextOffset(Blocks.Header(K - 1).data())};
  const int64_t Next = Offset + BlockCompressedSize(Record.data()) + kBlockHeaderSize;
  if (Next > kMaxAacsStoredSize) RaiseError(kAdvWriteWhere, kAdvTooLarge);
  SetBlockNextOffset(Record.data(), static_cast<uint32_t>(Next));
  FInner->Seek(Offset, soBeginning);
  FInner->WriteBuffer(Record.data(), kBlockHeaderSize);
  FInner->WriteBuffer(Payload.data(), static_cast<int32_t>(Payload.size()));
  Blocks.SetSize(K + 1);
  Blocks.Header(K) = Record;
  Blocks.Offset(K) = Offset;
  FSize += N;
  FPosition = FSize;
  // The count is saved after the block it includes has been written, and again for each block, so
  // the header keeps up with the chain.
  SetAacsBlockCount(FHeader.data(), K + 1);
  SaveHeader();
}

void TSFSAdvancedFileStream::LoadFromFile(const std::string& DiskFileName) {
  // Writers are kept out during the load, which takes the source's size once at the start and
  // relies on it to the end.
  TFileStream Disk(DiskFileName, fmOpenRead | fmShareDenyWrite);
  LoadFromStream(Disk);
}

}  // namespace sfs
