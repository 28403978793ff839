/*
 * Codes each byte by the statistics of the bytes that came before it and drives a range coder with
 * them. Run serves both directions: it codes a symbol in the current context, escapes to shorter
 * contexts until one holds it, then moves to a ready child context or lets LearnSymbol extend the
 * model. Contexts and states are packed records in one heap, linked by 32-bit references. Encoder
 * and decoder must make identical updates in identical order, so a change to that arithmetic
 * changes the stream format. When the heap runs out, both restart from the same fresh model.
 */
#include "compression/PpmModel.h"

#include <bit>
#include <cassert>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace sfs {

namespace {

// Range coder.
constexpr uint32_t kTop = 1u << 24;
constexpr uint32_t kBottom = 1u << 15;
constexpr uint32_t kBinaryScaleBits = 14;
constexpr uint32_t kBinaryScale = 1u << kBinaryScaleBits;

constexpr uint32_t kAlphabetSize = 256;
constexpr uint32_t kEndMark = kAlphabetSize;  // matches no state
constexpr uint32_t kMaxFrequency = 124;       // a state above this halves its context
constexpr uint32_t kMaxBinaryFrequency = 128;
constexpr uint32_t kMaxChain = kPpmMaxOrder + 1;

// Context record, one unit.
constexpr uint32_t kCtxSymbolCount = 0;  // u16; 0 marks a pending context
// Its six bytes, offsets 2 to 7, lie over the total and the state reference. The symbol count
// tells which view holds, and a change of view has to copy the old contents out first.
constexpr uint32_t kCtxOnlyState = 2;    // state record of one-symbol and pending contexts
constexpr uint32_t kCtxTotalFreq = 2;    // u16, shares its place with OnlyState's symbol and Freq
constexpr uint32_t kCtxStates = 4;       // u32 reference to the state array
constexpr uint32_t kCtxShorter = 8;      // u32 reference
// State record, 6 bytes.
constexpr uint32_t kStateSize = 6;
constexpr uint32_t kStSymbol = 0;
constexpr uint32_t kStFreq = 1;
constexpr uint32_t kStChild = 2;

constexpr uint16_t kBinaryEscapeBase[16] = {15581, 7999,  22975, 18675, 24571, 21829, 25553, 23965,
                                            25761, 23228, 26162, 24657, 26870, 21659, 27594, 15024};
constexpr uint8_t kEscapeSeedTable[16] = {25, 14, 9, 7, 5, 5, 4, 4, 4, 3, 3, 3, 2, 2, 2, 2};

// Values are even and at most 14, which leaves the lowest bit for FLastHit: 16 columns in all. A
// shorter context with 3 symbols reads index 2 and gives 4.
constexpr std::array<uint8_t, 256> MakeSuffixSizeColumn() {
  std::array<uint8_t, 256> T{};
  for (int I = 0; I < 256; ++I) T[I] = static_cast<uint8_t>(I < 6 ? 2 * I : I < 50 ? 12 : 14);
  return T;
}
// Groups the number of open symbols, less one, into rows 0 to 42, finely for small counts and
// coarsely for large. Ten open symbols read index 9: 4 + 5 / 2 = 6.
constexpr std::array<uint8_t, 256> MakeUnmaskedRow() {
  std::array<uint8_t, 256> T{};
  for (int I = 0; I < 256; ++I)
    T[I] = static_cast<uint8_t>(I < 4 ? I : I < 12 ? 4 + (I - 4) / 2 : I < 44 ? 8 + (I - 12) / 4 : 16 + (I - 44) / 8);
  return T;
}
constexpr std::array<uint8_t, 256> kSuffixSizeColumn = MakeSuffixSizeColumn();
constexpr std::array<uint8_t, 256> kUnmaskedRow = MakeUnmaskedRow();
static_assert(kUnmaskedRow[255] == 42);

// Holds the current interval as its low end and width. SetScale cuts the width into counts, Apply
// narrows the interval to a span of them, and Normalize must follow before the next scale is set.
class TRangeEncoder {
 public:
  static constexpr bool IsDecoder = false;

  TRangeEncoder(uint8_t* Out, uint8_t* End) : FOut(Out), FStart(Out), FEnd(End) {}

  // Divides the range by Scale; false when nothing is left to divide.
  bool SetScale(uint32_t Scale) {
    FRange /= Scale;
    return FRange != 0;
  }
  void SetBinaryScale() { FRange >>= kBinaryScaleBits; }
  uint32_t Count() const { return 0; }
  void Apply(uint32_t LowCount, uint32_t HighCount) {
    FLow += LowCount * FRange;
    FRange *= HighCount - LowCount;
  }
  void Normalize() {
    for (;;) {
      // While both ends share their top byte, that byte is final and can be written out.
      if ((FLow ^ (FLow + FRange)) >= kTop) {
        if (FRange >= kBottom) return;
        // The interval is narrow but straddles a top-byte border, so it is cut back to end at the
        // border. Low 0x12FFFFF0 with range 0x100 keeps range 0x10, and the byte 0x12 becomes
        // final.
        FRange = (0u - FLow) & (kBottom - 1);
      }
      Put(FLow >> 24);
      FRange <<= 8;
      FLow <<= 8;
    }
  }
  // The decoder holds four bytes at a time; writing all of the low end places its code inside the
  // last interval.
  void Flush() {
    for (int I = 0; I < 4; ++I) {
      Put(FLow >> 24);
      FLow <<= 8;
    }
  }
  bool Overflow() const { return FOverflow; }
  uint32_t Written() const { return static_cast<uint32_t>(FOut - FStart); }

 private:
  void Put(uint32_t Byte) {
    if (FOut != FEnd)
      *FOut++ = static_cast<uint8_t>(Byte);
    else
      FOverflow = true;
  }

  uint32_t FLow = 0;
  uint32_t FRange = 0xFFFFFFFF;
  uint8_t* FOut;
  uint8_t* FStart;
  uint8_t* FEnd;
  bool FOverflow = false;
};

// Follows the encoder's low end and range step by step, reading a byte wherever the encoder put
// one, and keeps in FCode the four stream bytes that line up with them.
class TRangeDecoder {
 public:
  static constexpr bool IsDecoder = true;

  TRangeDecoder(const uint8_t* In, const uint8_t* End) : FIn(In), FEnd(End) {
    for (int I = 0; I < 4; ++I) ReadByte();
  }

  bool SetScale(uint32_t Scale) {
    FRange /= Scale;
    return FRange != 0;
  }
  void SetBinaryScale() { FRange >>= kBinaryScaleBits; }
  // The target count within the scale set last; may lie beyond it on damaged input.
  uint32_t Count() const { return (FCode - FLow) / FRange; }
  void Apply(uint32_t LowCount, uint32_t HighCount) {
    FLow += LowCount * FRange;
    FRange *= HighCount - LowCount;
  }
  void Normalize() {
    for (;;) {
      if ((FLow ^ (FLow + FRange)) >= kTop) {
        if (FRange >= kBottom) return;
        FRange = (0u - FLow) & (kBottom - 1);
      }
      ReadByte();
      FRange <<= 8;
      FLow <<= 8;
    }
  }
  bool Overflow() const { return false; }

 private:
  void ReadByte() {
    // Past the end the stream reads as all ones.
    FCode = FIn != FEnd ? (FCode << 8) | *FIn++ : 0xFFFFFFFF;
  }

  uint32_t FLow = 0;
  uint32_t FRange = 0xFFFFFFFF;
  uint32_t FCode = 0;
  const uint8_t* FIn;
  const uint8_t* FEnd;
};

// Only the records move: a reference to either state must be adjusted by the caller.
inline void SwapStates(uint8_t* A, uint8_t* B) {
  uint8_t T[kStateSize];
  std::memcpy(T, A, kStateSize);
  std::memcpy(A, B, kStateSize);
  std::memcpy(B, T, kStateSize);
}

}  // namespace

// Field access. References are heap offsets plus the bias, so FBase + Ref is the record.
#define PPM_AT(Ref) (FBase + (Ref))
#define PPM_COUNT(Ctx) GetLE16(PPM_AT(Ctx) + kCtxSymbolCount)
#define PPM_SET_COUNT(Ctx, V) PutLE16(PPM_AT(Ctx) + kCtxSymbolCount, static_cast<uint16_t>(V))
#define PPM_TOTAL(Ctx) GetLE16(PPM_AT(Ctx) + kCtxTotalFreq)
#define PPM_SET_TOTAL(Ctx, V) PutLE16(PPM_AT(Ctx) + kCtxTotalFreq, static_cast<uint16_t>(V))
#define PPM_STATES(Ctx) GetLE32(PPM_AT(Ctx) + kCtxStates)
#define PPM_SET_STATES(Ctx, V) PutLE32(PPM_AT(Ctx) + kCtxStates, V)
#define PPM_SHORTER(Ctx) GetLE32(PPM_AT(Ctx) + kCtxShorter)
#define PPM_SET_SHORTER(Ctx, V) PutLE32(PPM_AT(Ctx) + kCtxShorter, V)
#define PPM_SYMBOL(St) (PPM_AT(St)[kStSymbol])
#define PPM_FREQ(St) (PPM_AT(St)[kStFreq])
#define PPM_CHILD(St) GetLE32(PPM_AT(St) + kStChild)
#define PPM_SET_CHILD(St, V) PutLE32(PPM_AT(St) + kStChild, V)

// The base address is copied once, so the heap must be open beforehand and stay in place while the
// model lives.
TPpmModel::TPpmModel(TPpmModelHeap& Heap, int32_t Order, TPpmTrace* Trace)
    : FHeap(Heap), FBase(Heap.Base()), FTrace(Trace), FModelOrder(static_cast<uint32_t>(Order)) {
  assert(Order >= kPpmMinOrder && Order <= kPpmMaxOrder);
}

uint32_t TPpmModel::FindState(uint32_t Context, uint32_t Symbol) const {
  const uint32_t N = PPM_COUNT(Context);
  if (N <= 1) {
    const uint32_t S = Context + kCtxOnlyState;
    return N == 1 && PPM_SYMBOL(S) == Symbol ? S : kPpmNone;
  }
  // Eight states a step; the last step may look past the array (into the heap
  // or its tail padding), so a find there means the symbol is absent.
  const uint8_t* const Begin = PPM_AT(PPM_STATES(Context));
  const uint8_t* const End = Begin + N * kStateSize;
  const uint8_t* S = Begin;
#if defined(__SSE2__)
  // Bytes 0, 6, 12, ... 42 of a 48-byte step are the symbols of eight states.
  constexpr uint64_t kSymbolBytes = 0x041041041041ull;
  const __m128i Wanted = _mm_set1_epi8(static_cast<char>(Symbol));
  for (;; S += 8 * kStateSize) {
    const uint64_t Lo = static_cast<uint32_t>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(S)), Wanted)));
    const uint64_t Mid = static_cast<uint32_t>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(S + 16)), Wanted)));
    const uint64_t Hi = static_cast<uint32_t>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(S + 32)), Wanted)));
    // One bit per byte compared; the mask drops chance matches in frequencies and child
    // references.
    const uint64_t Hits = (Lo | Mid << 16 | Hi << 32) & kSymbolBytes;
    if (Hits != 0) {
      S += std::countr_zero(Hits);
      break;
    }
    if (S + 8 * kStateSize >= End) return kPpmNone;
  }
#else
  for (;; S += 4 * kStateSize) {
    if (S[0] == Symbol) break;
    if (S[kStateSize] == Symbol) {
      S += kStateSize;
      break;
    }
    if (S[2 * kStateSize] == Symbol) {
      S += 2 * kStateSize;
      break;
    }
    if (S[3 * kStateSize] == Symbol) {
      S += 3 * kStateSize;
      break;
    }
    if (S + 4 * kStateSize >= End) return kPpmNone;
  }
#endif
  return S < End ? static_cast<uint32_t>(S - FBase) : kPpmNone;
}

void TPpmModel::ResetModel() {
  FHeap.ResetAllocator();

  // The order-0 context with every symbol once; the heap is never too small for it.
  const uint32_t Root = FHeap.TakeContextUnit();
  const uint32_t RootStates = FHeap.TakeUnits(kPpmMaxRunUnits);
  PPM_SET_COUNT(Root, kAlphabetSize);
  PPM_SET_TOTAL(Root, kAlphabetSize + 1);
  PPM_SET_SHORTER(Root, kPpmNone);
  PPM_SET_STATES(Root, RootStates);
  for (uint32_t I = 0; I < kAlphabetSize; ++I) {
    uint8_t* S = PPM_AT(RootStates + I * kStateSize);
    S[kStSymbol] = static_cast<uint8_t>(I);
    S[kStFreq] = 1;
    PutLE32(S + kStChild, kPpmNone);
  }
  FLastHit = 0;
  // FFallCount tells how many orders the current context lies below the maximum; coding starts one
  // below it.
  FFallCount = 1;

  // The chain of zeros, one context per order; the longest stays pending.
  uint32_t Previous = Root;
  uint32_t PreviousState = RootStates;
  for (uint32_t I = 1; I <= FModelOrder; ++I) {
    const uint32_t C = FHeap.TakeContextUnit();
    PPM_SET_CHILD(PreviousState, C);
    PPM_SET_COUNT(C, 1);
    PPM_SET_SHORTER(C, Previous);
    if (I < FModelOrder) {
      PPM_SYMBOL(C + kCtxOnlyState) = 0;
      PPM_FREQ(C + kCtxOnlyState) = 1;
    }
    Previous = C;
    PreviousState = C + kCtxOnlyState;
  }
  PPM_SET_COUNT(Previous, 0);
  FPendingContext = Previous;
  FCurrentContext = FTopContext = PPM_SHORTER(Previous);

  // Chance of a hit out of 2^14, by frequency less one and column. A larger frequency takes less
  // away: the first entry starts at 16384 - 15581 / 2 = 8594.
  for (int I = 0; I < 128; ++I)
    for (int K = 0; K < 16; ++K)
      FBinaryProbabilities[I][K] = static_cast<uint16_t>(0x4000 - kBinaryEscapeBase[K] / (I + 2));
  for (int I = 0; I < 43; ++I)
    for (int K = 0; K < 8; ++K) FEscapeEstimators[I][K] = {static_cast<uint16_t>((4 * I + 10) * 8), 3, 3};
  FRootEscapeEstimator.Shift = 7;
  EndExclusion();
}

// Encoder and decoder allocate alike and so run out at the same symbol, which keeps their models
// equal after the restart. The trace reads the heap before ResetModel clears the allocator.
void TPpmModel::ResetAfterExhaustion() {
  if (FTrace) FTrace->Resets.push_back({FSymbolIndex, !FHeap.ReserveArea(), FHeap.OffsetZeroRunTaken()});
  ResetModel();
}

// Codes a context with one symbol: either that symbol or an escape, split at P. The row comes from
// the state's frequency, the column from the last outcome and the size of the shorter context.
template <class TCoder>
void TPpmModel::CodeBinary(TCoder& Coder, uint32_t Symbol) {
  const uint32_t C = FCurrentContext;
  const uint32_t S = C + kCtxOnlyState;
  uint8_t* State = PPM_AT(S);
  const uint32_t ShorterCount = PPM_COUNT(PPM_SHORTER(C));
  assert(State[kStFreq] >= 1 && State[kStFreq] <= kMaxBinaryFrequency);
  assert(ShorterCount >= 1 && ShorterCount <= kAlphabetSize);
  uint16_t& P = FBinaryProbabilities[State[kStFreq] - 1][FLastHit + kSuffixSizeColumn[ShorterCount - 1]];
  Coder.SetBinaryScale();
  bool Hit;
  if constexpr (TCoder::IsDecoder)
    Hit = Coder.Count() < P;
  else
    Hit = State[kStSymbol] == Symbol;
  if (Hit) {
    Coder.Apply(0, P);
    FMatchedState = S;
    if (State[kStFreq] < kMaxBinaryFrequency) ++State[kStFreq];
    // A hit moves P up and a miss moves it down, by less as it nears its limit: 8192 becomes 8256
    // or 8128. From its starting values P stays within 95 and 16352, so neither outcome loses its
    // whole share.
    P = static_cast<uint16_t>(P + 128 - ((P + 32) >> 7));
    FLastHit = 1;
  } else {
    Coder.Apply(P, kBinaryScale);
    P = static_cast<uint16_t>(P - ((P + 32) >> 7));
    FNewContextEscape = kEscapeSeedTable[P >> 10];
    FMaskedCount = 1;
    Exclude(State[kStSymbol]);
    FLastHit = 0;
    FMatchedState = kPpmNone;
  }
}

// Codes the first attempt at a symbol in a context with several, before anything is excluded.
// False means the range was too small for the total.
template <class TCoder>
bool TPpmModel::CodeFirst(TCoder& Coder, uint32_t Symbol) {
  const uint32_t C = FCurrentContext;
  const uint32_t N = PPM_COUNT(C);
  const uint32_t Scale = PPM_TOTAL(C);
  if (!Coder.SetScale(Scale)) return false;
  const uint32_t Target = Coder.Count();
  const uint32_t First = PPM_STATES(C);
  uint8_t* S = PPM_AT(First);
  uint32_t F = S[kStFreq];
  bool Hit;
  if constexpr (TCoder::IsDecoder)
    Hit = Target < F;
  else
    Hit = S[kStSymbol] == Symbol;
  if (Hit) {
    Coder.Apply(0, F);
    FLastHit = 2 * F > Scale;
    FMatchedState = First;
    S[kStFreq] = static_cast<uint8_t>(F + 4);
    PPM_SET_TOTAL(C, Scale + 4);
    if (F + 4 > kMaxFrequency) HalveFrequencies(C);
    return true;
  }
  FLastHit = 0;
  uint32_t Sum = F;
  for (uint32_t I = 1; I < N; ++I) {
    S += kStateSize;
    F = S[kStFreq];
    if constexpr (TCoder::IsDecoder)
      Hit = Sum + F > Target;
    else
      Hit = S[kStSymbol] == Symbol;
    if (Hit) {
      Coder.Apply(Sum, Sum + F);
      uint32_t Matched = First + I * kStateSize;
      S[kStFreq] = static_cast<uint8_t>(F + 4);
      PPM_SET_TOTAL(C, Scale + 4);
      // A state that overtakes its neighbour moves up one place, which keeps frequent symbols near
      // the front. Frequencies rest at 124 or less, so one that passes 124 has also overtaken its
      // neighbour; only this branch needs the halving test.
      if (F + 4 > (S - kStateSize)[kStFreq]) {
        SwapStates(S, S - kStateSize);
        Matched -= kStateSize;
        FMatchedState = Matched;
        if (F + 4 > kMaxFrequency) HalveFrequencies(C);
        return true;
      }
      FMatchedState = Matched;
      return true;
    }
    Sum += F;
  }
  Coder.Apply(Sum, Scale);
  S = PPM_AT(First);
  for (uint32_t I = 0; I < N; ++I, S += kStateSize) Exclude(S[kStSymbol]);
  FMaskedCount = N;
  FMatchedState = kPpmNone;
  return true;
}

// Codes in a shorter context after an escape, counting only symbols not yet excluded. The
// context's own total is not used as the scale; the escape weight M comes from an estimator
// instead.
template <class TCoder>
bool TPpmModel::CodeAfterEscape(TCoder& Coder, uint32_t Symbol) {
  const uint32_t C = FCurrentContext;
  const uint32_t N = PPM_COUNT(C);
  if (N <= FMaskedCount) return false;  // cannot happen in a sound model
  // Each symbol escaped from is also in this context, so this is the number still open.
  const uint32_t D = N - FMaskedCount;
  TEstimator* E;
  uint32_t M;
  // With all 256 symbols present, an escape can only mean the end mark, so it gets the least
  // weight.
  if (N == kAlphabetSize) {
    E = &FRootEscapeEstimator;
    M = 1;
    if (FTrace) {
      ++FTrace->RootEstimatorCodings;
      if (PPM_SHORTER(C) != kPpmNone) ++FTrace->RootEstimatorAboveOrder0;
    }
  } else {
    const int32_t Diff = static_cast<int32_t>(PPM_COUNT(PPM_SHORTER(C))) - static_cast<int32_t>(N);
    const uint32_t K = (Diff > static_cast<int32_t>(D) ? 1 : 0) + (PPM_TOTAL(C) < 11 * N ? 2 : 0) +
                       (FMaskedCount > D ? 4 : 0);
    E = &FEscapeEstimators[kUnmaskedRow[D - 1]][K];
    // The estimate is Sum over 2^Shift, and its share is taken out here. A fresh first row gives
    // 80 >> 3 = 10 and keeps 70; only an escape adds the scale back, so hits lower the estimate.
    const uint32_t R = E->Sum >> E->Shift;
    E->Sum = static_cast<uint16_t>(E->Sum - R);
    M = R & 1023;
    if (M == 0) M = 1;
  }

  uint8_t* const States = PPM_AT(PPM_STATES(C));
  uint8_t* Found = nullptr;
  uint32_t High = 0;
  uint32_t H = 0;
  if constexpr (TCoder::IsDecoder) {
    // Running totals over the states, excluded ones adding nothing: the target
    // count is known only once the total is, and then a search finds its state.
    uint32_t Running[kAlphabetSize];
    uint8_t* S = States;
    for (uint32_t I = 0; I < N; ++I, S += kStateSize) {
      H += S[kStFreq] & FOpen[S[kStSymbol]];
      Running[I] = H;
    }
    if (!Coder.SetScale(M + H)) return false;
    const uint32_t Target = Coder.Count();
    if (Target < H) {
      // The first state whose running total passes the target; it adds something, so it is open.
      const uint32_t* At = Running;
      // Halving search in which equal totals, left by excluded states, are passed over. Totals 3,
      // 3, 8 with target 5 lead to the third state.
      for (uint32_t Len = N; Len > 1;) {
        const uint32_t Half = Len / 2;
        At += At[Half - 1] <= Target ? Half : 0;
        Len -= Half;
      }
      Found = States + (At - Running) * kStateSize;
      High = *At;
    }
  } else {
    // Branch-free sums: an excluded state adds nothing.
    uint8_t* S = States;
    uint8_t* const End = States + N * kStateSize;
    for (; S != End; S += kStateSize) {
      const uint32_t Sym = S[kStSymbol];
      H += S[kStFreq] & FOpen[Sym];
      if (Sym == Symbol) break;
    }
    if (S != End) {
      // The symbol is never excluded here: it was in none of the contexts escaped from.
      Found = S;
      High = H;
      for (S += kStateSize; S != End; S += kStateSize) H += S[kStFreq] & FOpen[S[kStSymbol]];
    }
    if (!Coder.SetScale(M + H)) return false;
  }
  const uint32_t Scale = M + H;

  if (Found) {
    const uint32_t F = Found[kStFreq];
    Coder.Apply(High - F, High);
    // After enough hits Sum and divisor double together, so the estimate stays but later changes
    // weigh less. Shift 3 and period 3 become Shift 4 and period 24.
    if (E->Shift < 7 && --E->Period == 0) {
      E->Sum = static_cast<uint16_t>(2 * E->Sum);
      E->Period = static_cast<uint8_t>(3 << E->Shift);
      ++E->Shift;
    }
    FMatchedState = static_cast<uint32_t>(Found - FBase);
    Found[kStFreq] = static_cast<uint8_t>(F + 4);
    PPM_SET_TOTAL(C, PPM_TOTAL(C) + 4);
    if (F + 4 > kMaxFrequency) HalveFrequencies(C);
    EndExclusion();
    return true;
  }
  Coder.Apply(H, Scale);
  uint8_t* S = States;
  for (uint32_t I = 0; I < N; ++I, S += kStateSize) Exclude(S[kStSymbol]);
  E->Sum = static_cast<uint16_t>(E->Sum + Scale);
  FMaskedCount = N;
  FMatchedState = kPpmNone;
  return true;
}

// Called when the found state has passed the frequency limit. Moves it to the front, halves every
// count, restores the order by frequency and drops states that reach 0; on return FMatchedState
// names the found state's new place.
void TPpmModel::HalveFrequencies(uint32_t Context) {
  const uint32_t N = PPM_COUNT(Context);
  const uint32_t First = PPM_STATES(Context);
  uint8_t* S0 = PPM_AT(First);

  for (uint32_t M = FMatchedState; M != First; M -= kStateSize) SwapStates(PPM_AT(M), PPM_AT(M - kStateSize));
  S0[kStFreq] = static_cast<uint8_t>(S0[kStFreq] + 4);
  uint32_t Total = PPM_TOTAL(Context) + 4;

  uint32_t Esc = Total - S0[kStFreq];
  // At the maximum order counts round down, so a 1 becomes 0 and its state goes; below it they
  // round up and every symbol stays.
  const uint32_t A = FFallCount != 0 ? 1 : 0;
  S0[kStFreq] = static_cast<uint8_t>((S0[kStFreq] + A) >> 1);
  Total = S0[kStFreq];
  for (uint32_t I = 1; I < N; ++I) {
    uint8_t* S = S0 + I * kStateSize;
    Esc -= S[kStFreq];
    S[kStFreq] = static_cast<uint8_t>((S[kStFreq] + A) >> 1);
    Total += S[kStFreq];
    if (S[kStFreq] > (S - kStateSize)[kStFreq]) {
      uint8_t Moving[kStateSize];
      std::memcpy(Moving, S, kStateSize);
      uint8_t* P = S;
      do {
        std::memcpy(P, P - kStateSize, kStateSize);
        P -= kStateSize;
      } while (P != S0 && Moving[kStFreq] > (P - kStateSize)[kStFreq]);
      std::memcpy(P, Moving, kStateSize);
    }
  }

  uint32_t NewN = N;
  if (S0[(N - 1) * kStateSize + kStFreq] == 0) {
    uint32_t Z = 0;
    while (Z < N && S0[(N - 1 - Z) * kStateSize + kStFreq] == 0) ++Z;
    Esc += Z;
    NewN = N - Z;
    PPM_SET_COUNT(Context, NewN);
    if (NewN == 1) {
      uint8_t T[kStateSize];
      std::memcpy(T, S0, kStateSize);
      do {
        // Frequency and escape shrink together until the escape is at most 1: 60 and 5 become 30
        // and 2, then 15 and 1.
        T[kStFreq] = static_cast<uint8_t>(T[kStFreq] - (T[kStFreq] >> 1));
        Esc >>= 1;
      } while (Esc > 1);
      FHeap.ReturnUnits(First, (N + 1) / 2);
      std::memcpy(PPM_AT(Context + kCtxOnlyState), T, kStateSize);
      FMatchedState = Context + kCtxOnlyState;
      return;
    }
  }
  Esc -= Esc >> 1;
  PPM_SET_TOTAL(Context, Total + Esc);
  // The array may move when it is cut, so the match is read back from the stored reference.
  if ((N + 1) / 2 != (NewN + 1) / 2) PPM_SET_STATES(Context, FHeap.CutUnits(First, (N + 1) / 2, (NewN + 1) / 2));
  FMatchedState = PPM_STATES(Context);
}

// Replaces a pending child, shared by the matched state and its counterparts in shorter contexts,
// with one-symbol contexts. P1 is the counterpart in the next shorter context if already known.
// Skip 0 includes the matched state, 1 leaves it out, and 2 also passes over the next shorter
// context. False without FBroken means the heap ran out.
bool TPpmModel::BuildChildren(int Skip, uint32_t P1) {
  const uint32_t U = PPM_CHILD(FMatchedState);
  const uint32_t MatchedSymbol = PPM_SYMBOL(FMatchedState);
  uint32_t X = FCurrentContext;
  uint32_t Chain[kMaxChain];
  uint32_t Length = 0;
  uint32_t P = P1;
  bool Walk = true;

  if (Skip == 0) {
    Chain[Length++] = FMatchedState;
    if (PPM_SHORTER(X) == kPpmNone) Walk = false;
  }
  if (Walk) {
    if (Skip == 2) X = PPM_SHORTER(X);
    bool Given = P1 != kPpmNone;
    if (Given) X = PPM_SHORTER(X);
    for (;;) {
      if (!Given) {
        X = PPM_SHORTER(X);
        P = FindState(X, MatchedSymbol);
        if (P == kPpmNone) {
          FBroken = true;
          return false;
        }
      }
      Given = false;
      if (PPM_CHILD(P) != U) {
        X = PPM_CHILD(P);
        break;
      }
      if (Length == kMaxChain) {
        FBroken = true;
        return false;
      }
      Chain[Length++] = P;
      if (PPM_SHORTER(X) == kPpmNone) break;
    }
  }

  // The frequency the new contexts give their one symbol, from X's statistics.
  const uint32_t Up = U + kCtxOnlyState;
  const uint32_t XCount = PPM_COUNT(X);
  if (XCount >= 2) {
    const uint32_t Q = FindState(X, PPM_SYMBOL(Up));
    if (Q == kPpmNone) {
      FBroken = true;
      return false;
    }
    // Cf is the symbol's count less one and S0 the remaining weight. A count of 11 in a total of
    // 18 over 4 symbols gives 10 and 4, then (20 + 12 - 1) / 8 = 3, so the new frequency is 4.
    const uint32_t Cf = PPM_FREQ(Q) - 1u;
    const uint32_t S0 = PPM_TOTAL(X) - XCount - Cf;
    if (S0 == 0) {  // a multi-symbol context always keeps an escape share
      FBroken = true;
      return false;
    }
    uint32_t F;
    if (2 * Cf > S0)
      F = (2 * Cf + 3 * S0 - 1) / (2 * S0);
    else
      F = 5 * Cf > S0 ? 1 : 0;
    PPM_FREQ(Up) = static_cast<uint8_t>(1 + F);
  } else if (XCount == 1) {
    PPM_FREQ(Up) = PPM_FREQ(X + kCtxOnlyState);
  } else {
    FBroken = true;
    return false;
  }

  // Built from the shortest up, so each new context can point to the one before it.
  while (Length > 0) {
    const uint32_t C = FHeap.TakeContextUnit();
    if (C == kPpmNone) return false;
    PPM_SET_CHILD(Chain[--Length], C);
    PPM_SET_COUNT(C, 1);
    PPM_SET_SHORTER(C, X);
    std::memcpy(PPM_AT(C + kCtxOnlyState), PPM_AT(Up), kStateSize);
    X = C;
  }
  // At the maximum order the pending context itself becomes a full one instead of being replaced.
  if (FFallCount == 0) {
    PPM_SET_COUNT(U, 1);
    PPM_SET_SHORTER(U, X);
  }
  return true;
}

// Updates the model after a symbol was coded: raises it in the next shorter context while its
// frequency is low, adds it to each context escaped from, and picks the context to go on from.
// Running out of heap resets the model; FBroken is for links that contradict each other.
void TPpmModel::LearnSymbol() {
  const uint32_t FSymbol = PPM_SYMBOL(FMatchedState);
  const uint32_t FFreq = PPM_FREQ(FMatchedState);
  const uint32_t FChild = PPM_CHILD(FMatchedState);
  const uint32_t C0 = FCurrentContext;
  uint32_t P = kPpmNone;
  int Skip = 0;
  // Both are read below; let their loads overlap.
  if (FChild != kPpmNone) __builtin_prefetch(PPM_AT(FChild));

  // The next shorter context learns of the symbol too.
  const uint32_t B = PPM_SHORTER(C0);
  if (B != kPpmNone) __builtin_prefetch(PPM_AT(B));
  if (FFreq < 31 && B != kPpmNone) {
    if (PPM_COUNT(B) >= 2) {
      P = FindState(B, FSymbol);
      if (P == kPpmNone) {
        FBroken = true;
        return;
      }
      if (P != PPM_STATES(B) && PPM_FREQ(P) >= PPM_FREQ(P - kStateSize)) {
        SwapStates(PPM_AT(P), PPM_AT(P - kStateSize));
        P -= kStateSize;
      }
      // The cap leaves it short of the halving limit, so no halving is needed here.
      if (PPM_FREQ(P) < 108) {
        PPM_FREQ(P) = static_cast<uint8_t>(PPM_FREQ(P) + 2);
        PPM_SET_TOTAL(B, PPM_TOTAL(B) + 2);
      }
    } else {
      P = B + kCtxOnlyState;
      if (PPM_FREQ(P) < 32) ++PPM_FREQ(P);
    }
  }

  if (FFallCount == 0) {
    if (FChild == kPpmNone) {  // every state above order 0 has a child
      FBroken = true;
      return;
    }
    if (!BuildChildren(2, kPpmNone)) {
      if (!FBroken) ResetAfterExhaustion();
      return;
    }
    FCurrentContext = FTopContext = FChild;
    return;
  }

  uint32_t N;
  // One below the maximum order, the matched state's child already serves as the next context;
  // otherwise a new pending one is taken for the added states to share.
  if (--FFallCount == 0) {
    N = FChild;
    Skip = 1;
  } else {
    N = FHeap.TakeContextUnit();
    if (N == kPpmNone) {
      ResetAfterExhaustion();
      return;
    }
    PPM_SET_COUNT(N, 0);
  }
  if (PPM_COUNT(FPendingContext) == 0) {
    PPM_SYMBOL(FPendingContext + kCtxOnlyState) = static_cast<uint8_t>(FSymbol);
    PPM_SET_CHILD(FPendingContext + kCtxOnlyState, N);
  }

  // The contexts the coder escaped from get the symbol.
  const uint32_t Ns = PPM_COUNT(C0);
  // For a one-symbol C0 this is no real total, but then the loop below does not run: a context
  // reached by escape has at least two symbols, so C0 is still the top one.
  const uint32_t S0 = PPM_TOTAL(C0) - Ns - (FFreq - 1);
  for (uint32_t X = FTopContext; X != C0; X = PPM_SHORTER(X)) {
    if (X == kPpmNone) {
      FBroken = true;
      return;
    }
    const uint32_t N1 = PPM_COUNT(X);
    if (N1 >= 2) {
      // Two states share a unit, so an even count means the array is full and must grow before the
      // append.
      if (N1 % 2 == 0) {
        const uint32_t Grown = FHeap.GrowUnits(PPM_STATES(X), N1 / 2);
        if (Grown == kPpmNone) {
          ResetAfterExhaustion();
          return;
        }
        PPM_SET_STATES(X, Grown);
      }
      const uint32_t Total = PPM_TOTAL(X);
      PPM_SET_TOTAL(X, Total + 2 * (Total <= 8 * N1 && 4 * N1 <= Ns ? 1 : 0) + (2 * N1 < Ns ? 1 : 0));
    } else {
      const uint32_t Q = FHeap.TakeUnits(1);
      if (Q == kPpmNone) {
        ResetAfterExhaustion();
        return;
      }
      std::memcpy(PPM_AT(Q), PPM_AT(X + kCtxOnlyState), kStateSize);
      PPM_SET_STATES(X, Q);
      const uint32_t QFreq = PPM_FREQ(Q) < 30 ? 2u * PPM_FREQ(Q) : 120u;
      PPM_FREQ(Q) = static_cast<uint8_t>(QFreq);
      PPM_SET_TOTAL(X, QFreq + FNewContextEscape + (Ns > 3 ? 1 : 0));
    }
    const uint32_t Total = PPM_TOTAL(X);
    // Scales the symbol's frequency in C0 to this context. FFreq 4, Total 10 and S0 20 give Cf 128
    // and Sf 30, so F is 3 and the total becomes 13.
    const uint32_t Cf = 2 * FFreq * (Total + 6);
    const uint32_t Sf = S0 + Total;
    uint32_t F;
    if (Cf < 6 * Sf) {
      F = 1 + (Cf > Sf ? 1 : 0) + (Cf >= 4 * Sf ? 1 : 0);
      PPM_SET_TOTAL(X, Total + 3);
    } else {
      F = 4 + (Cf >= 9 * Sf ? 1 : 0) + (Cf >= 12 * Sf ? 1 : 0) + (Cf >= 15 * Sf ? 1 : 0);
      PPM_SET_TOTAL(X, Total + F);
    }
    uint8_t* New = PPM_AT(PPM_STATES(X) + N1 * kStateSize);
    New[kStSymbol] = static_cast<uint8_t>(FSymbol);
    New[kStFreq] = static_cast<uint8_t>(F);
    // All added states share N as child; BuildChildren recognises them by that.
    PutLE32(New + kStChild, N);
    PPM_SET_COUNT(X, N1 + 1);
  }

  if (FChild != kPpmNone) {
    if (PPM_COUNT(FChild) == 0 && !BuildChildren(Skip, P)) {
      if (!FBroken) ResetAfterExhaustion();
      return;
    }
    // Read again, because BuildChildren may have given the matched state a new child.
    FCurrentContext = PPM_CHILD(FMatchedState);
  } else {
    // Only an order-0 state has no child yet. Coding stays in that context, so the count taken off
    // above is restored.
    PPM_SET_CHILD(FMatchedState, N);
    ++FFallCount;
  }
  FTopContext = FCurrentContext;
  FPendingContext = N;
}

// Codes symbols until the end mark, which no state matches and which therefore escapes out of the
// order-0 context. The encoder sends it after the last byte; the decoder learns the length from
// it.
template <class TCoder>
bool TPpmModel::Run(TCoder& Coder, const uint8_t* Source, uint32_t SourceSize, uint8_t* Dest,
                    uint32_t DestCapacity, uint32_t& Symbols) {
  if (FTrace && FTrace->FillHeap >= 0)
    std::memset(FBase, FTrace->FillHeap, FHeap.HeapSize() + kPpmRefBias + kPpmTailPadding);
  ResetModel();
  uint32_t Pos = 0;
  for (;;) {
    FSymbolIndex = Pos;
    uint32_t Symbol = 0;
    if constexpr (!TCoder::IsDecoder) Symbol = Pos < SourceSize ? Source[Pos] : kEndMark;

    if (PPM_COUNT(FCurrentContext) != 1) {
      if (!CodeFirst(Coder, Symbol)) return false;
    } else {
      CodeBinary(Coder, Symbol);
    }
    while (FMatchedState == kPpmNone) {
      Coder.Normalize();
      uint32_t Moves = 0;
      // A shorter context holds every symbol of the longer one, so an equal count means nothing
      // new: it is passed without coding.
      do {
        ++FFallCount;
        ++Moves;
        FCurrentContext = PPM_SHORTER(FCurrentContext);
        if (FCurrentContext == kPpmNone) {
          // Out of the order-0 context: the end mark.
          if (FTrace) FTrace->EndSkippedOrder0 = Moves > 1;
          Symbols = Pos;
          return !Coder.Overflow();
        }
      } while (PPM_COUNT(FCurrentContext) == FMaskedCount);
      if (!CodeAfterEscape(Coder, Symbol)) return false;
    }

    if constexpr (TCoder::IsDecoder) {
      // Tested before the write. A stream of exactly DestCapacity symbols passes, since its end
      // mark returns earlier.
      if (Pos >= DestCapacity) {
        FPastCapacity = true;
        return false;
      }
      Dest[Pos] = PPM_SYMBOL(FMatchedState);
    }
    ++Pos;

    const uint32_t Child = PPM_CHILD(FMatchedState);
    // At the maximum order with a finished child the model only moves on; this is the one case
    // without learning.
    if (FFallCount == 0 && Child != kPpmNone && PPM_COUNT(Child) != 0) {
      FCurrentContext = FTopContext = Child;
    } else {
      LearnSymbol();
      if (FBroken) return false;
    }
    Coder.Normalize();
    if (Coder.Overflow()) return false;
  }
}

int64_t TPpmModel::Encode(const uint8_t* Source, uint32_t SourceSize, uint8_t* Out, uint32_t OutCapacity) {
  TRangeEncoder Coder(Out, Out + OutCapacity);
  uint32_t Symbols = 0;
  if (!Run(Coder, Source, SourceSize, nullptr, 0, Symbols)) return -1;
  Coder.Flush();
  // The flush may itself run past the output.
  if (Coder.Overflow()) return -1;
  return Coder.Written();
}

int64_t TPpmModel::Decode(const uint8_t* In, uint32_t InSize, uint8_t* Dest, uint32_t DestCapacity) {
  TRangeDecoder Coder(In, In + InSize);
  uint32_t Symbols = 0;
  FPastCapacity = false;
  if (!Run(Coder, nullptr, 0, Dest, DestCapacity, Symbols)) return FPastCapacity ? kPpmPastCapacity : -1;
  return Symbols;
}

#undef PPM_AT
#undef PPM_COUNT
#undef PPM_SET_COUNT
#undef PPM_TOTAL
#undef PPM_SET_TOTAL
#undef PPM_STATES
#undef PPM_SET_STATES
#undef PPM_SHORTER
#undef PPM_SET_SHORTER
#undef PPM_SYMBOL
#undef PPM_FREQ
#undef PPM_CHILD
#undef PPM_SET_CHILD

}  // namespace sfs
