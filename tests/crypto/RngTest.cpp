/*
 * Checks two byte generators, the LFSR register and its simpler 32-bit base, against arithmetic
 * written out here instead of stored output. Seeding and stepping come first, since the state
 * tests rely on equal state giving equal bytes. Those tests save a generator, load the text into
 * one with another seed, and compare what both draw next. Helpers build state text by hand, so a
 * test can spoil one field while the check value still holds. Drawing advances a generator, so the
 * order of draws within a test matters.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "CryptoTestUtil.h"
#include "crypto/Checksum.h"
#include "crypto/Rijndael.h"
#include "crypto/Rng.h"
#include "crypto/StringFormat.h"
#include "support/ErrorText.h"

namespace sfs {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Draw(TRandom& R, int32_t Count) {
  Bytes B(static_cast<size_t>(Count));
  R.Fill(B.data(), Count);
  return B;
}

TEST(Random, LfsrSizeSelection) {
  ASSERT_EQ(LfsrSizeTable.size(), 34u);
  EXPECT_EQ(LfsrSizeTable.front().Bits, 32);
  EXPECT_EQ(LfsrSizeTable.back().Bits, 2032);
  for (size_t I = 1; I < LfsrSizeTable.size(); ++I) EXPECT_LT(LfsrSizeTable[I - 1].Bits, LfsrSizeTable[I].Bits);

  // A request gets the largest table size that does not exceed it, so 2000 falls back to 1232.
  // Requests below the smallest size, 32, get 128 instead, zero and negative ones included.
  struct TCase {
    int32_t Asked, Bits;
  } Cases[] = {{2032, 2032}, {5000, 2032}, {2000, 1232}, {128, 128}, {129, 128}, {33, 32}, {20, 128}, {0, 128}, {-4, 128}};
  for (auto [Asked, Bits] : Cases) {
    TRandom_LFSR R("seed", Asked);
    EXPECT_EQ(R.RegisterBits(), Bits) << Asked;
    EXPECT_EQ(R.LastIndex(), Bits / 8 - 1) << Asked;
  }
}

// The generator written out plainly: seeding, feedback table and stepping.
Bytes OracleLfsr(const std::string& SeedText, int32_t Bits, size_t Count) {
  // Stays 0 when Bits is not a table size, so callers must pass an exact one.
  uint8_t Tap = 0;
  for (const auto& Row : LfsrSizeTable)
    if (Row.Bits == Bits) Tap = Row.Tap;
  uint8_t Reversed = 0;
  for (int K = 0; K < 8; ++K) Reversed |= static_cast<uint8_t>(((Tap >> K) & 1) << (7 - K));
  // All 256 bytes are mixed below, but stepping touches only the first Used of them, 16 for 128
  // bits.
  Bytes Reg(256, 0);
  const size_t Used = static_cast<size_t>(Bits / 8);
  // Seed characters wrap around the used part and add modulo 256. At 40 bits the 26-character text
  // goes round five bytes, so byte 0 sums six characters.
  for (size_t I = 0; I < SeedText.size(); ++I) Reg[I % Used] = static_cast<uint8_t>(Reg[I % Used] + SeedText[I]);
  uint32_t H = static_cast<uint32_t>(kRandomBaseSeed);
  for (auto& B : Reg) {
    H = (H ^ B) * 0x08088405u + 1;
    B = static_cast<uint8_t>(H >> 24);
  }
  Bytes Out;
  size_t Pos = 0;
  for (size_t N = 0; N < Count; ++N) {
    uint8_t A = Reg[Pos];
    uint16_t T = 0;  // carry-less product of A and the reversed tap
    // Shift and XOR from the top bit down, without carries. With A = 3 and Reversed = 0x80, T goes
    // 0x80, then 0x100 ^ 0x80 = 0x180. Two 8-bit factors need at most 15 bits, so T cannot
    // overflow.
    for (int Bit = 7; Bit >= 0; --Bit) T = static_cast<uint16_t>((T << 1) ^ (((A >> Bit) & 1) ? Reversed : 0));
    Reg[Pos] = static_cast<uint8_t>(T);
    // The low half replaced the current byte; the high half goes into the byte before it, which
    // for position 0 is the last used one.
    Reg[Pos == 0 ? Used - 1 : Pos - 1] ^= static_cast<uint8_t>(T >> 8);
    Pos = Pos + 1 == Used ? 0 : Pos + 1;
    Out.push_back(A);
  }
  return Out;
}

TEST(Random, LfsrStepsAsDefinedAndFillsBackwards) {
  // 600 steps go round even the 254-byte register of 2032 bits more than twice, so the wrap at
  // both ends is covered.
  for (int32_t Bits : {128, 2032, 40}) {
    TRandom_LFSR R("a seed text of some length", Bits);
    Bytes Stepped = OracleLfsr("a seed text of some length", Bits, 600);
    Bytes Got;
    for (int I = 0; I < 120; ++I) {
      // Each fill of 5 writes its first stepped byte to the fifth position.
      Bytes Five = Draw(R, 5);
      Got.insert(Got.end(), Five.rbegin(), Five.rend());
    }
    EXPECT_EQ(Got, Stepped) << Bits;
    EXPECT_EQ(R.OutputCount(), 600);
  }
}

TEST(Random, SameSeedSameBytesAndClockSeedingDiffers) {
  TRandom_LFSR A("text", 2032), B("text", 2032), C("texu", 2032);
  Bytes First = Draw(A, 64);
  EXPECT_EQ(First, Draw(B, 64));
  EXPECT_NE(First, Draw(C, 64));
  TRandom_LFSR D("text", 2032);
  // D began with the same text as A, so only this second seeding can make its bytes differ.
  D.Seed(nullptr, -1);  // folds the clock and the register in
  EXPECT_NE(First, Draw(D, 64));
}

TEST(Random, BaseGenerator) {
  TRandom R("abcde", 32);
  EXPECT_EQ(R.RegisterBits(), 32);
  // Seed bytes add up in the value's bytes, i mod 4.
  EXPECT_EQ(static_cast<uint32_t>(R.Value()), uint32_t('a' + 'e') | 'b' << 8 | 'c' << 16 | uint32_t('d') << 24);
  // Output: MixSeed over zeros from the value.
  Bytes Out = Draw(R, 3);
  // 'a' + 'e' is 0x61 + 0x65 = 0xC6, which fits a byte, so the start value is 0x646362C6.
  uint32_t H = uint32_t('a' + 'e') | 'b' << 8 | 'c' << 16 | uint32_t('d') << 24;
  for (uint8_t B : Out) {
    H = H * 0x08088405u + 1;
    EXPECT_EQ(B, H >> 24);
  }
  EXPECT_EQ(static_cast<uint32_t>(R.Value()), H);

  for (int I = 0; I < 200; ++I) {
    // The limit itself can be returned, and a negative limit gives a range on both sides of zero.
    // Each call uses four output bytes, hence the 8 per round in the count below.
    int32_t P = R.NextInt(10), N = R.NextInt(-10);
    EXPECT_TRUE(P >= 0 && P <= 10) << P;
    EXPECT_TRUE(N >= -10 && N <= 10) << N;
  }
  EXPECT_EQ(R.OutputCount(), 3 + 200 * 8);
}

TEST(Random, AsProtectionTheSameStreamUndoesItself) {
  TRandom_LFSR R("stream key", 128);
  Bytes Plain = test::Pattern(9000), Work = Plain;
  // Nothing reseeds R between the calls, so the round trip also shows that both use the same
  // stream bytes.
  R.ApplyBuffer(Work.data(), 9000, caEncrypt);
  EXPECT_NE(Work, Plain);
  R.ApplyBuffer(Work.data(), 9000, caDecrypt);
  EXPECT_EQ(Work, Plain);
  R.ApplyBuffer(Work.data(), 9000, caAccumulate);
  EXPECT_EQ(Work, Plain);
}

TEST(Random, SaveAndLoadStateContinueTheOutput) {
  TRandom_LFSR A("original", 304), B("other", 2032);
  // 304 bits are 38 bytes, so 37 steps leave the position on the last one and the first byte after
  // loading has to wrap.
  Draw(A, 37);
  std::string State = A.SaveState();
  B.LoadState(State);
  EXPECT_EQ(B.RegisterBits(), 304);
  EXPECT_EQ(Draw(A, 100), Draw(B, 100));

  TRandom P("base", 32), Q("else", 32);
  Draw(P, 5);
  Q.LoadState(P.SaveState());
  EXPECT_EQ(Draw(P, 20), Draw(Q, 20));

  // The state layout: nonce, size, register, four fields, check, marker 0x0100.
  std::string Raw = FormatToBinary(State, kFormatMIME64);
  ASSERT_EQ(Raw.size(), 2u + 4 + 256 + 16 + 2 + 2);
  EXPECT_EQ(Raw.substr(Raw.size() - 2), std::string("\x00\x01", 2));
  EXPECT_EQ(Raw.substr(2, 4), std::string("\x30\x01\x00\x00", 4));  // 304
}

std::string Seal(std::string Body, uint16_t Marker) {
  std::string Bytes = "\x12\x34" + Body;
  // The check covers nonce and body but not the marker, so a test can change the marker alone and
  // keep a matching check.
  uint16_t Check = static_cast<uint16_t>(~UpdateCrc16(0xFFFF, Bytes.data(), static_cast<int32_t>(Bytes.size())));
  Bytes += static_cast<char>(Check & 0xFF);
  Bytes += static_cast<char>(Check >> 8);
  Bytes += static_cast<char>(Marker & 0xFF);
  Bytes += static_cast<char>(Marker >> 8);
  return BinaryToFormat(Bytes, kFormatMIME64);
}

std::string LfsrBody(int32_t Bits, int32_t Position, int32_t LastIndex) {
  auto Le = [](int32_t V) {
    std::string S;
    // Low byte first; the unsigned cast keeps a negative value's sign out of the shift.
    for (int K = 0; K < 4; ++K) S += static_cast<char>(static_cast<uint32_t>(V) >> (8 * K));
    return S;
  };
  return Le(Bits) + std::string(256, '\x07') + Le(kRandomBaseSeed) + Le(0) + Le(Position) + Le(LastIndex);
}

TEST(Random, DamagedStatesAreRefused) {
  TRandom_LFSR R("x", 128);
  const std::string Invalid = "Invalid Random Data detected.";
  EXPECT_EQ(ErrorText<ERandom>([&] { R.LoadState(Seal(LfsrBody(128, 3, 15), 0x0200)); }), Invalid);
  EXPECT_EQ(ErrorText<ERandom>([&] { R.LoadState(Seal(LfsrBody(128, 3, 15), 0x00FF)); }), Invalid);
  EXPECT_EQ(ErrorText<ERandom>([&] { R.LoadState(Seal(LfsrBody(128, 3, 15), 0x0101)); }), "Random Data are protected.");
  // Two bytes are a marker with no state before it. Though it is the protected marker, the length
  // decides the error.
  EXPECT_EQ(ErrorText<ERandom>([&] { R.LoadState(BinaryToFormat("\x01\x01", 2, kFormatMIME64)); }), Invalid);
  // Fields that would steer stepping out of the register.
  EXPECT_EQ(ErrorText<ERandom>([&] { R.LoadState(Seal(LfsrBody(128, 16, 15), 0x0100)); }), Invalid);
  // 128 bits require a last index of 15.
  EXPECT_EQ(ErrorText<ERandom>([&] { R.LoadState(Seal(LfsrBody(128, 3, 200), 0x0100)); }), Invalid);
  EXPECT_EQ(ErrorText<ERandom>([&] { R.LoadState(Seal(LfsrBody(130, 3, 15), 0x0100)); }), Invalid);
  EXPECT_EQ(ErrorText<ERandom>([&] { R.LoadState(Seal(LfsrBody(128, 3, 15) + "x", 0x0100)); }), Invalid);
  // A flipped byte fails the check.
  std::string Raw = FormatToBinary(R.SaveState(), kFormatMIME64);
  // Offset 40 lies in the register, which spans 6 to 261, so size and positions stay valid and
  // only the check can object.
  Raw[40] ^= 1;
  EXPECT_EQ(ErrorText<ERandom>([&] { R.LoadState(BinaryToFormat(Raw, kFormatMIME64)); }), Invalid);
  // The generator still works after the refusals, and a sound hand-made state loads.
  R.LoadState(Seal(LfsrBody(128, 3, 15), 0x0100));
  EXPECT_EQ(R.Position(), 3);
}

TEST(Random, ProtectedStateNeedsTheChainedObject) {
  TProtectionRef<TCipher_Rijndael> Key(new TCipher_Rijndael("state key"));
  TRandom_LFSR A("seed", 128, false, Key.Get());
  std::string State = A.SaveState();
  std::string Raw = FormatToBinary(State, kFormatMIME64);
  EXPECT_EQ(Raw.substr(Raw.size() - 2), std::string("\x01\x01", 2));

  TRandom_LFSR Bare("seed", 128);
  EXPECT_EQ(ErrorText<ERandom>([&] { Bare.LoadState(State); }), "Random Data are protected.");
  TRandom_LFSR B("other", 128, false, Key.Get());
  // B's own seed does not matter, but it must hold the key that sealed the state.
  B.LoadState(State);
  EXPECT_EQ(Draw(A, 32), Draw(B, 32));
}

TEST(Random, StreamForm) {
  TRandom_LFSR A("stream", 2032);
  TMemoryStream S;
  A.SaveToStream(S);
  std::string Text(S.Bytes().begin(), S.Bytes().end());
  // Label, length in four upper-case hex digits, CR LF, then lines of 64.
  ASSERT_EQ(Text.substr(0, 4), "LFSR");
  EXPECT_EQ(Text.substr(8, 2), "\r\n");
  // The length leaves out the 10-byte header but counts the line breaks: 376 + 5 * 2 = 386 =
  // 0x182.
  EXPECT_EQ(std::stoul(Text.substr(4, 4), nullptr, 16), Text.size() - 10);
  EXPECT_EQ(Text.substr(4, 4), "0182");  // 376 Base64 characters and 5 CR LF pairs
  EXPECT_EQ(Text.substr(10 + 64, 2), "\r\n");

  TRandom_LFSR B("x", 128);
  // Loading starts at the stream's current position, which saving left at the end.
  S.SetPosition(0);
  EXPECT_TRUE(B.LoadFromStream(S));
  EXPECT_EQ(Draw(A, 16), Draw(B, 16));

  // Another class's state is left alone after its label.
  TRandom Base("base", 32);
  TMemoryStream T;
  Base.SaveToStream(T);
  EXPECT_EQ(std::string(T.Bytes().begin(), T.Bytes().begin() + 6), "Random");
  T.SetPosition(0);
  EXPECT_FALSE(B.LoadFromStream(T));
  // Only four bytes, "Rand", were read to compare with "LFSR". The stream is not rewound, so a
  // caller trying another class must do that.
  EXPECT_EQ(T.GetPosition(), 4);

  // Here the label matches but the length is not hexadecimal, which raises an error instead of
  // returning false.
  TMemoryStream Bad(Bytes{'L', 'F', 'S', 'R', '0', '0', 'Z', '1', '\r', '\n'});
  EXPECT_EQ(ErrorText<ERandom>([&] { B.LoadFromStream(Bad); }), "Invalid Random Data detected.");
}

}  // namespace
}  // namespace sfs
