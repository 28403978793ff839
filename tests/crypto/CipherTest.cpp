/*
 * Checks the Rijndael cipher's chaining modes, key setup and object handling. TOracle rebuilds the
 * modes from single-block encryption and its own copy of the register, and EncryptBuffer must
 * match it in both output and final register. Keyed makes objects that share key and initial
 * vector, so one can undo another's work. Later tests cover the uninitialised state, text keys,
 * scrubbing, chained ciphers and the class registry, whose shared entry is changed and then put
 * back.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "CryptoTestUtil.h"
#include "crypto/Cipher.h"
#include "crypto/Rijndael.h"
#include "crypto/StringFormat.h"

namespace sfs {
namespace {

using Bytes = std::vector<uint8_t>;
using test::ToHex;

const Bytes kKey = test::Pattern(32, 11);

// Init gets no vector, so the cipher supplies its own. The tests depend on it being the same for
// equal keys, or a second object could not decipher the first one's output.
std::unique_ptr<TCipher_Rijndael> Keyed(uint8_t Mode) {
  auto C = std::make_unique<TCipher_Rijndael>();
  C->Init(kKey.data(), 32, nullptr);
  C->SetChainMode(Mode);
  return C;
}

// The modes written out plainly from their definitions, on single-block E.
struct TOracle {
  TCipher_Rijndael& C;
  Bytes F;

  // B is a copy, so the caller's block stays as it was. The oracle borrows the cipher under test
  // and relies on EncryptBlock leaving that object's chain register alone.
  Bytes E(Bytes B) {
    C.EncryptBlock(B.data());
    return B;
  }
  static Bytes Xor(const Bytes& A, const Bytes& B) {
    Bytes R(A.size());
    for (size_t I = 0; I < A.size(); ++I) R[I] = A[I] ^ B[I];
    return R;
  }
  void Shift(uint8_t X) {
    F.erase(F.begin());
    F.push_back(X);
  }
  Bytes Encrypt(uint8_t Mode, const Bytes& In) {
    Bytes Out = In;
    size_t Whole = In.size() / 16 * 16;
    bool ByteWise = Mode == chmCFB8 || Mode == chmOFB8 || Mode == chmCFB8Mac;
    if (ByteWise) {
      // F works as a 16-byte shift register: the first byte of E(F) masks one input byte, then F
      // drops its oldest byte and takes the output byte, or the mask byte in OFB8. The MAC mode
      // feeds F as CFB8 does but leaves Out equal to the input.
      for (size_t I = 0; I < In.size(); ++I) {
        Bytes K = E(F);
        uint8_t X = In[I] ^ K[0];
        if (Mode != chmCFB8Mac) Out[I] = X;
        Shift(Mode == chmOFB8 ? K[0] : X);
      }
      return Out;
    }
    for (size_t I = 0; I < Whole; I += 16) {
      Bytes P(In.begin() + I, In.begin() + I + 16);
      // This local hides the cipher member of the same name, but E still reaches the member. The
      // two MAC cases below move F as their enciphering counterparts do and pass P through.
      Bytes C;
      switch (Mode) {
        case chmXorChain: C = E(Xor(P, F)); F = Xor(C, F); break;
        case chmCBC: C = E(Xor(P, F)); F = C; break;
        case chmECB: C = E(P); break;
        case chmXorChainMac: F = Xor(E(Xor(P, F)), F); C = P; break;
        case chmCBCMac: F = E(Xor(P, F)); C = P; break;
      }
      std::copy(C.begin(), C.end(), Out.begin() + I);
    }
    if (Whole < In.size()) {
      // The short tail is masked with E(F); at size 40 that is bytes 32 to 39. F then takes K and
      // not the tail bytes, so deciphering arrives at the same register.
      Bytes K = E(F);
      if (Mode != chmXorChainMac && Mode != chmCBCMac)
        for (size_t I = Whole; I < In.size(); ++I) Out[I] = In[I] ^ K[I - Whole];
      F = Xor(F, K);
    }
    return Out;
  }
};

// Indexed by mode number. The modes marked true only move the register and write no output.
const bool kIsMac[8] = {false, false, false, false, false, true, true, true};

TEST(Cipher, ModesMatchTheirDefinitions) {
  for (uint8_t Mode = 0; Mode < 8; ++Mode) {
    for (size_t Size : {1u, 15u, 16u, 40u, 47u, 64u}) {
      SCOPED_TRACE(::testing::Message() << "mode " << int(Mode) << " size " << Size);
      Bytes Plain = test::Pattern(Size, static_cast<uint32_t>(Size));
      auto Enc = Keyed(Mode);
      TOracle Oracle{*Enc, Bytes(Enc->InitVector(), Enc->InitVector() + 16)};
      Bytes Expected = Oracle.Encrypt(Mode, Plain);

      Bytes Out(Size, 0xEE);
      Enc->EncryptBuffer(Plain.data(), Out.data(), static_cast<int32_t>(Size));
      EXPECT_EQ(ToHex(Out), kIsMac[Mode] ? ToHex(Bytes(Size, 0xEE)) : ToHex(Expected));
      EXPECT_EQ(ToHex(Enc->ChainRegister(), 16), ToHex(Oracle.F));

      // A fresh object under the same key undoes it, ending on the same register.
      auto Dec = Keyed(Mode);
      // A MAC mode produced no ciphertext, so deciphering gets the plain bytes and must still
      // reach the same register.
      Bytes Back = kIsMac[Mode] ? Plain : Out;
      Dec->DecryptBuffer(Back.data(), Back.data(), static_cast<int32_t>(Size));
      if (!kIsMac[Mode]) {
        EXPECT_EQ(ToHex(Back), ToHex(Plain));
      }
      EXPECT_EQ(ToHex(Dec->ChainRegister(), 16), ToHex(Enc->ChainRegister(), 16));
    }
  }
}

TEST(Cipher, TwoCallsEqualOneWhenTheFirstEndsOnABlock) {
  Bytes Plain = test::Pattern(77, 4);
  for (uint8_t Mode = 0; Mode < 8; ++Mode) {
    auto One = Keyed(Mode), Two = Keyed(Mode);
    Bytes A = Plain, B = Plain;
    One->EncryptBuffer(A.data(), A.data(), 77);
    // 32 bytes are two whole blocks. A first call ending inside a block would run the tail step
    // early in the block modes, and the second call would go on from a different register.
    Two->EncryptBuffer(B.data(), B.data(), 32);
    Two->EncryptBuffer(B.data() + 32, B.data() + 32, 45);
    EXPECT_EQ(A, B) << int(Mode);
    EXPECT_EQ(ToHex(One->ChainRegister(), 16), ToHex(Two->ChainRegister(), 16)) << int(Mode);
  }
}

TEST(Cipher, NothingHappensForEmptySizesOrUnknownModes) {
  Bytes Data = test::Pattern(32);
  for (auto [Mode, Size] : {std::pair{uint8_t{0}, 0}, {uint8_t{0}, -16}, {uint8_t{8}, 32}, {uint8_t{255}, 32}}) {
    auto C = Keyed(Mode);
    Bytes Work = Data;
    C->EncryptBuffer(Work.data(), Work.data(), Size);
    C->DecryptBuffer(Work.data(), Work.data(), Size);
    EXPECT_EQ(Work, Data);
    EXPECT_EQ(ToHex(C->ChainRegister(), 16), ToHex(C->InitVector(), 16));
  }
}

TEST(Cipher, EcbTailRoundTrips) {
  // The tail of an ECB buffer is treated as a stream, so deciphering restores it.
  Bytes Plain = test::Pattern(21, 8);
  auto E = Keyed(chmECB), D = Keyed(chmECB);
  Bytes Work = Plain;
  E->EncryptBuffer(Work.data(), Work.data(), 21);
  EXPECT_NE(Work, Plain);
  D->DecryptBuffer(Work.data(), Work.data(), 21);
  EXPECT_EQ(Work, Plain);
}

TEST(Cipher, UninitialisedCipherRaisesCode3) {
  TCipher_Rijndael C("");
  EXPECT_FALSE(C.Initialized());
  uint8_t Data[16] = {};
  // The unary plus turns each lambda into a plain function pointer, so the list has one element
  // type. The call with size 0 shows that the key check comes before the size check.
  for (auto Call : {+[](TCipher& X, uint8_t* D) { X.EncryptBuffer(D, D, 16); },
                    +[](TCipher& X, uint8_t* D) { X.DecryptBuffer(D, D, 0); },
                    +[](TCipher& X, uint8_t* D) { X.ApplyBuffer(D, 16, caEncrypt); }}) {
    try {
      Call(C, Data);
      ADD_FAILURE() << "no error";
    } catch (const ECipherException& E) {
      EXPECT_STREQ(E.what(), "TCipher_Rijndael is not initialized call Init() or InitKey() before.");
      EXPECT_EQ(E.FailureCode(), 3);
    }
  }
}

TEST(Cipher, InitKeyHashesTheTextAndHidesTheDigest) {
  const std::string Text = "key text";
  TCipher_Rijndael A(Text), B(Text);
  EXPECT_TRUE(A.Initialized());
  EXPECT_EQ(ToHex(A.Schedule(), 480), ToHex(B.Schedule(), 480));
  EXPECT_EQ(ToHex(A.InitVector(), 16), ToHex(B.InitVector(), 16));
  // The digest enciphering at the end of InitKey does not leave the register moved.
  EXPECT_EQ(ToHex(A.ChainRegister(), 16), ToHex(A.InitVector(), 16));

  // The key is the RIPEMD-256 digest of the text's bytes.
  std::string Digest = THash::DigestText(THash_RipeMD256::Class, Text, nullptr, kFormatCopy);
  TCipher_Rijndael Raw;
  Raw.Init(Digest.data(), 32, nullptr);
  EXPECT_EQ(ToHex(Raw.Schedule(), 480), ToHex(A.Schedule(), 480));
  // ...which no longer sits in the hash object.
  EXPECT_NE(ToHex(A.HashObject()->Digest(), 32), ToHex(Digest));

  // Texts with a zero byte inside hash all their bytes.
  TCipher_Rijndael Z(std::string("ab\0cd", 5)), Y(std::string("ab", 2));
  // Z's text is built with an explicit length of 5, so it reaches past the zero byte; hashing only
  // up to there would give both objects the same key.
  EXPECT_NE(ToHex(Z.Schedule(), 480), ToHex(Y.Schedule(), 480));
}

TEST(Cipher, ExplicitVectorScrubAndResetChain) {
  Bytes IV = test::Pattern(16, 2);
  TCipher_Rijndael C;
  C.Init(kKey.data(), 32, IV.data());
  EXPECT_EQ(ToHex(C.InitVector(), 16), ToHex(IV));
  EXPECT_EQ(ToHex(C.ChainRegister(), 16), ToHex(IV));

  Bytes Data = test::Pattern(32);
  C.EncryptBuffer(Data.data(), Data.data(), 32);
  EXPECT_NE(ToHex(C.ChainRegister(), 16), ToHex(IV));
  C.ResetChain();
  EXPECT_EQ(ToHex(C.ChainRegister(), 16), ToHex(IV));

  C.Scrub();
  EXPECT_FALSE(C.Initialized());
  // Scrub leaves the vector and the register as sixteen 0xFF bytes, and the key schedule as zeros.
  EXPECT_EQ(ToHex(C.InitVector(), 16), std::string(32, 'f'));
  EXPECT_EQ(ToHex(C.ChainRegister(), 16), std::string(32, 'f'));
  EXPECT_EQ(ToHex(C.Schedule(), 480), std::string(960, '0'));
}

TEST(Cipher, ChainedCiphersUndoInReverseOrder) {
  TProtectionRef<TCipher_Rijndael> Inner(new TCipher_Rijndael("inner"));
  TCipher_Rijndael Outer("outer", Inner.Get());
  Bytes Plain = test::Pattern(50, 6), Work = Plain;
  Outer.ApplyBuffer(Work.data(), 50, caEncrypt);

  // Enciphering runs the chained object first.
  Bytes Manual = Plain;
  TCipher_Rijndael("inner").EncryptBuffer(Manual.data(), Manual.data(), 50);
  TCipher_Rijndael("outer").EncryptBuffer(Manual.data(), Manual.data(), 50);
  EXPECT_EQ(Work, Manual);

  // The same objects are used again without ResetChain, so this holds only if ApplyBuffer has the
  // registers back at their initial vectors for each call.
  Outer.ApplyBuffer(Work.data(), 50, caDecrypt);
  EXPECT_EQ(Work, Plain);

  // Without caDecrypt in its own actions, a cipher passes deciphering on only.
  Outer.SetActions(kAllCodeActions & ~(1 << caDecrypt));
  Outer.ApplyBuffer(Work.data(), 50, caDecrypt);
  Bytes InnerOnly = Plain;
  TCipher_Rijndael("inner").DecryptBuffer(InnerOnly.data(), InnerOnly.data(), 50);
  EXPECT_EQ(Work, InnerOnly);
}

TEST(Cipher, Registry) {
  auto Find = [](const TCipherClass& Class) -> std::string {
    for (const auto& E : CipherClassList())
      if (E.Class == &Class) return E.Text;
    return "(none)";
  };
  EXPECT_EQ(Find(TCipher_Rijndael::Class), "Rijndael=");
  // Registering a class again replaces its entry, so the list still has one at the end. The name
  // is trimmed and joined to the description by an equals sign.
  AddCipherClass(TCipher_Rijndael::Class, "  AES variant ", "32-byte keys");
  EXPECT_EQ(Find(TCipher_Rijndael::Class), "AES variant=32-byte keys");
  AddCipherClass(TCipher_Rijndael::Class, "", "");
  EXPECT_EQ(Find(TCipher_Rijndael::Class), "Rijndael=");
  EXPECT_EQ(CipherClassList().size(), 1u);

  std::unique_ptr<TCipher> Made(TCipher_Rijndael::Class.Create("abc", nullptr));
  EXPECT_EQ(Made->ClassName(), "TCipher_Rijndael");
  EXPECT_TRUE(Made->Initialized());
}

}  // namespace
}  // namespace sfs
