/*
 * Runs data through a chain of linked protection objects. Buffers, streams, files and strings all
 * come down to one sequence: StartAction, zero or more ApplyChunk calls, then FinishAction; files
 * and strings get there through ApplyStream. The base versions of those three calls only pass on
 * to the chained object, so an override decides whether the chain still sees the data. A reference
 * count keeps chained objects alive, while a separate life token shows a holder that its chained
 * object was deleted directly. The progress handler is shared by all objects and guarded by a
 * lock.
 */
#include "crypto/Protection.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <vector>

#include "crypto/SecureWipe.h"
#include "crypto/StringFormat.h"
#include "platform/Clock.h"

namespace sfs {

namespace {

std::mutex GProgressLock;
TProgressEvent GProgress;

void Progress(TProtection* Sender, int64_t Current, int64_t Maximum) {
  // The handler is copied under the lock and called after it is released, so a handler may itself
  // call SetProgressHandler without deadlocking on the non-recursive mutex.
  TProgressEvent Handler;
  {
    std::lock_guard<std::mutex> Guard(GProgressLock);
    Handler = GProgress;
  }
  if (Handler) Handler(Sender, Current, Maximum);
}

// Runs FinishAction on the way out of a failed action without hiding the
// failure that got us there.
void FinishQuietly(TProtection& P, TCodeAction Action) noexcept {
  try {
    P.FinishAction(Action);
  } catch (...) {
  }
}

bool SameTextIgnoringCase(const std::string& A, const std::string& B) {
  // The lengths are compared first because std::equal reads as many characters from B as A has.
  return A.size() == B.size() && std::equal(A.begin(), A.end(), B.begin(), [](char X, char Y) {
           return std::tolower(static_cast<unsigned char>(X)) == std::tolower(static_cast<unsigned char>(Y));
         });
}

bool IsBlank(const std::string& S) {
  return std::all_of(S.begin(), S.end(), [](char C) { return static_cast<unsigned char>(C) <= ' '; });
}

}  // namespace

void SetProgressHandler(TProgressEvent Handler) {
  std::lock_guard<std::mutex> Guard(GProgressLock);
  GProgress = std::move(Handler);
}

// The character in FLife is never read. Only its ownership matters: weak copies held by other
// objects expire when this object is destroyed.
TProtection::TProtection(TProtection* Chained) : FLife(std::make_shared<const char>('\0')) { SetChained(Chained); }

TProtection::~TProtection() {
  // The expiry test keeps Release from being called on a chained object that its owner has already
  // deleted.
  if (FChained != nullptr && !FChainedLife.expired()) FChained->Release();
}

int32_t TProtection::AddRef() noexcept { return ++FRefCount; }

int32_t TProtection::Release() noexcept {
  // The new count is kept in a local because the member no longer exists after the delete.
  int32_t Count = --FRefCount;
  if (Count == 0) delete this;
  return Count;
}

TProtection* TProtection::Chained() const noexcept {
  return FChained != nullptr && !FChainedLife.expired() ? FChained : nullptr;
}

void TProtection::SetChained(TProtection* Value) {
  // A chained object that is already gone reads as null here, so it is not released below.
  TProtection* Old = Chained();
  if (Value == Old) return;
  // The walk comes before any change. If A is chained to B, B.SetChained(A) visits A, then B,
  // which is this object, and throws; passing the object itself is caught at the first step.
  for (TProtection* P = Value; P != nullptr; P = P->Chained())
    if (P == this) throw EProtection(kCircularProtection);
  // The new reference must be taken before the old one is dropped. With A chained to B and B to C,
  // A.SetChained(C) may free B, and B's destructor releases C; without this AddRef first, C could
  // be freed as well.
  if (Value != nullptr) Value->AddRef();
  FChained = Value;
  FChainedLife = Value != nullptr ? std::weak_ptr<const char>(Value->FLife) : std::weak_ptr<const char>();
  if (Old != nullptr) Old->Release();
}

void TProtection::StartAction(TCodeAction Action) {
  if (TProtection* C = Chained()) C->StartAction(Action);
}

void TProtection::FinishAction(TCodeAction Action) {
  if (TProtection* C = Chained()) C->FinishAction(Action);
}

void TProtection::ApplyChunk(void* Buffer, int32_t Size, TCodeAction Action) {
  if (TProtection* C = Chained()) C->ApplyChunk(Buffer, Size, Action);
}

int32_t TProtection::ApplyBuffer(void* Buffer, int32_t Size, TCodeAction Action) {
  // StartAction stands outside the try, so its own failure does not trigger FinishAction. The
  // normal FinishAction also stands outside, so it is not run a second time when it throws.
  StartAction(Action);
  try {
    ApplyChunk(Buffer, Size, Action);
  } catch (...) {
    FinishQuietly(*this, Action);
    throw;
  }
  FinishAction(Action);
  return Size;
}

void TProtection::ApplyStream(TStream* Source, TStream* Dest, TCodeAction Action, int64_t Size) {
  if (Source == nullptr) return;
  if (Dest == nullptr) Dest = Source;
  if (Size < 0) {
    Size = Source->GetSize();
    Source->SetPosition(0);
  }
  // Tracked apart so that Source and Dest may be the same stream.
  int64_t SourcePos = Source->GetPosition();
  // Read after the rewind above, so an in-place run over a whole stream also writes from 0. A
  // separate Dest is not rewound.
  int64_t DestPos = Dest->GetPosition();
  StartAction(Action);
  try {
    // A progress handler that throws inside this try aborts the run like a failed chunk.
    Progress(this, 0, Size);
    TSecureBytes Buffer(kApplyStreamBufferSize);
    int64_t Done = 0;
    while (Done < Size) {
      // A Size of 10000 gives requests of 4096, 4096 and 1808 bytes. A short read is fine, because
      // the next request is worked out from Done.
      auto Want = static_cast<int32_t>(std::min<int64_t>(kApplyStreamBufferSize, Size - Done));
      Source->Seek(SourcePos, soBeginning);
      int32_t Got = Source->Read(Buffer.data(), Want);
      if (Got <= 0) break;
      SourcePos += Got;
      ApplyChunk(Buffer.data(), Got, Action);
      if (Action != caAccumulate) {
        Dest->Seek(DestPos, soBeginning);
        Dest->WriteBuffer(Buffer.data(), Got);
        DestPos += Got;
      }
      Done += Got;
      Progress(this, Done, Size);
    }
  } catch (...) {
    // The closing report has its own try so that a throwing handler can neither replace the
    // original failure nor skip FinishQuietly.
    try {
      Progress(this, 0, 0);
    } catch (...) {
    }
    FinishQuietly(*this, Action);
    throw;
  }
  Progress(this, 0, 0);
  FinishAction(Action);
}

void TProtection::ApplyFile(const std::string& SourceName, const std::string& DestName, TCodeAction Action) {
  // Names that differ only in case are treated as one file and processed in place. A blank
  // DestName also means in place, except for caAccumulate, which takes this branch to open the
  // source read-only.
  if (!SameTextIgnoringCase(SourceName, DestName) && (!IsBlank(DestName) || Action == caAccumulate)) {
    TFileStream Source(SourceName, fmOpenRead | fmShareDenyNone);
    if (Action == caAccumulate) {
      ApplyStream(&Source, &Source, Action, Source.GetSize());
      return;
    }
    TFileStream Dest(DestName, fmCreate);
    try {
      ApplyStream(&Source, &Dest, Action, Source.GetSize());
    } catch (...) {
      // An error while trimming is dropped so that the caller gets the failure that stopped the
      // stream.
      try {
        Dest.SetSize(Dest.GetPosition());
      } catch (...) {
      }
      throw;
    }
    Dest.SetSize(Dest.GetPosition());
    return;
  }
  TFileStream Both(SourceName, fmOpenReadWrite);
  ApplyStream(&Both, &Both, Action, Both.GetSize());
}

std::string TProtection::ApplyString(const std::string& Source, TCodeAction Action, int32_t FormatId) {
  if (Source.empty()) return {};
  TMemoryStream Stream;
  // Declared after Stream, so it runs before the vector is freed but after the result has been
  // built. It wipes the capacity, not the size, to reach bytes past the current end.
  struct TWipeOnExit {
    std::vector<uint8_t>& Bytes;
    ~TWipeOnExit() { SecureWipe(Bytes.data(), Bytes.capacity()); }
  } Guard{Stream.Bytes()};
  if (Action == caDecrypt) {
    std::string Raw = FormatToBinary(Source, FormatId);
    Stream.Bytes().assign(Raw.begin(), Raw.end());
    WipeString(Raw);
  } else {
    Stream.Bytes().assign(Source.begin(), Source.end());
  }
  // The vector was filled directly, so -1 is passed to make ApplyStream take the stream's length
  // and start at position 0.
  ApplyStream(&Stream, &Stream, Action, -1);
  const std::vector<uint8_t>& Out = Stream.Bytes();
  if (Action == caDecrypt) return std::string(Out.begin(), Out.end());
  return BinaryToFormat(Out.data(), static_cast<int32_t>(Out.size()), FormatId);
}

void XorBlocks(const void* A, const void* B, int32_t Size, void* Out) noexcept {
  const auto* PA = static_cast<const uint8_t*>(A);
  const auto* PB = static_cast<const uint8_t*>(B);
  auto* PO = static_cast<uint8_t*>(Out);
  for (int32_t I = 0; I < Size; ++I) PO[I] = PA[I] ^ PB[I];
}

int32_t CompareBytes(const void* A, const void* B, int32_t Size) noexcept {
  const auto* PA = static_cast<const uint8_t*>(A);
  const auto* PB = static_cast<const uint8_t*>(B);
  for (int32_t I = 0; I < Size; ++I)
    if (PA[I] != PB[I]) return int32_t(PA[I]) - int32_t(PB[I]);
  return 0;
}

uint32_t MixSeed(uint32_t Seed, void* Buffer, int32_t Size) noexcept {
  if (Buffer == nullptr) return Seed;
  auto* P = static_cast<uint8_t*>(Buffer);
  uint32_t H = Seed;
  for (int32_t I = 0; I < Size; ++I) {
    // The byte is read before it is overwritten, and the product wraps at 32 bits. From Seed 0
    // over two zero bytes, H becomes 1 and stores 0x00, then becomes 0x08088406 and stores 0x08.
    H = (H ^ P[I]) * 0x08088405u + 1;
    P[I] = static_cast<uint8_t>(H >> 24);
  }
  return H;
}

uint32_t ClockSeed() {
  uint64_t Counter = PerformanceCounter();
  return UtcMillisecondsOfDay() ^ static_cast<uint32_t>(Counter) ^ static_cast<uint32_t>(Counter >> 32);
}

}  // namespace sfs
