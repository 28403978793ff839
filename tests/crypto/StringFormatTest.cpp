#include <gtest/gtest.h>

#include <string>

#include "CryptoTestUtil.h"
#include "crypto/StringFormat.h"
#include "support/ErrorText.h"

namespace sfs {
namespace {

TEST(StringFormat, RegistryAndNames) {
  struct TRow {
    int32_t Id;
    const TStringFormat* Format;
    const char* Name;
  } Rows[] = {{1, &TStringFormat::Instance(), "copy Input to Output"},
              {16, &TStringFormat_HEX::Instance(), "Hexadecimal"},
              {1016, &TStringFormat_HEXL::Instance(), "Hexadecimal lowercase"},
              {4196, &TStringFormat_MIME64::Instance(), "MIME Base 64"},
              {21845, &TStringFormat_UU::Instance(), "UU Coding"},
              {22616, &TStringFormat_XX::Instance(), "XX Coding"}};
  for (const auto& R : Rows) {
    EXPECT_EQ(FindStringFormat(R.Id), R.Format) << R.Id;
    EXPECT_EQ(R.Format->DisplayName(), R.Name);
  }
  EXPECT_EQ(FindStringFormat(-1), &TStringFormat_MIME64::Instance());
  EXPECT_EQ(FindStringFormat(77), nullptr);
  EXPECT_EQ(FormatClassLabel("TStringFormat_Custom"), "Custom");
}

// A format without a name of its own shows its class label; registering it
// under an existing id replaces that entry in place.
class TStringFormat_Shouting : public TStringFormat_HEX {
 public:
  TStringFormat_Shouting() = default;
  std::string DisplayName() const override { return TStringFormat::DisplayName(); }
  int32_t FormatId() const override { return kFormatHex; }
  std::string_view ClassName() const override { return "TStringFormat_Shouting"; }
};

TEST(StringFormat, RegisteringTheSameIdReplacesInPlace) {
  static const TStringFormat_Shouting Shouting;
  EXPECT_EQ(Shouting.DisplayName(), "Shouting");
  RegisterFormatClasses({&Shouting});
  EXPECT_EQ(FindStringFormat(kFormatHex), &Shouting);
  RegisterFormatClasses({&TStringFormat_HEX::Instance()});
  EXPECT_EQ(FindStringFormat(kFormatHex), &TStringFormat_HEX::Instance());
}

TEST(StringFormat, ErrorsVerbatim) {
  EXPECT_EQ(ErrorText<EStringFormat>([] { FormatToBinary("abc", 77); }), "String Format \"77\" not exists.");
  EXPECT_EQ(ErrorText<EStringFormat>([] { BinaryToFormat("abc", 3, 12); }), "String Format \"12\" not exists.");
  EXPECT_EQ(ErrorText<EStringFormat>([] { FormatToBinary("12G4", kFormatHex); }), "Input is not an valid Hexadecimal Format.");
  EXPECT_EQ(ErrorText<EStringFormat>([] { FormatToBinary("QUJD!", kFormatMIME64); }), "Input is not an valid MIME Base 64 Format.");
  EXPECT_EQ(ErrorText<EStringFormat>([] { FormatToBinary("a", kFormatUU); }), "Input is not an valid UU Coding Format.");
  // A UU length character above 45 where a line starts.
  EXPECT_EQ(ErrorText<EStringFormat>([] { std::string R; TStringFormat_UU::Instance().FromText("N", 1, R); }),
            "Input is not an valid UU Coding Format.");
}

TEST(StringFormat, EmptyAndMissingInput) {
  EXPECT_EQ(BinaryToFormat(nullptr, 5, kFormatHex), "");
  EXPECT_EQ(BinaryToFormat("abc", 3, 0), "");
  EXPECT_EQ(BinaryToFormat("", 0, 77), "");  // empty input wins over an unknown id
  EXPECT_EQ(FormatToBinary(nullptr, 3, kFormatHex), "");
  // Negative length: up to the first zero byte.
  EXPECT_EQ(BinaryToFormat("AB\0CD", -1, kFormatHex), "4142");
  EXPECT_EQ(BinaryToFormat("\x01\xff", 2, kFormatCopy), "\x01\xff");
}

TEST(StringFormat, Hexadecimal) {
  EXPECT_EQ(BinaryToFormat("\x1f\x2e\xab", 3, kFormatHex), "1F2EAB");
  EXPECT_EQ(BinaryToFormat("\x1f\x2e\xab", 3, kFormatHexL), "1f2eab");
  // Prefixes, either case, blanks; what precedes the first "$"/"X"/"x" is dropped; a lone digit too.
  for (const char* Text : {"0x1F2e", "$1f2E", "1F 2E", "(1f,2e)", "1F2E5", "99$1F2E"})
    EXPECT_EQ(FormatToBinary(Text, kFormatHex), "\x1f\x2e") << Text;
  std::string Bytes(reinterpret_cast<const char*>(test::Pattern(50).data()), 50);
  EXPECT_EQ(FormatToBinary(BinaryToFormat(Bytes, kFormatHexL), kFormatHexL), Bytes);
}

TEST(StringFormat, Base64) {
  struct TRow {
    const char* Plain;
    const char* Text;
  } Rows[] = {{"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& R : Rows) {
    EXPECT_EQ(BinaryToFormat(R.Plain, -1, kFormatMIME64), R.Text);
    EXPECT_EQ(FormatToBinary(R.Text, kFormatMIME64), R.Plain);
  }
  EXPECT_EQ(BinaryToFormat("\xfb\xff", 2, kFormatMIME64), "+/8=");
  // Line breaks and other accepted characters are skipped.
  EXPECT_EQ(FormatToBinary("Zm9v\r\nYmFy", kFormatMIME64), "foobar");
  EXPECT_EQ(FormatToBinary(" Zm9v YmE= ", kFormatMIME64), "fooba");
}

TEST(StringFormat, UUAndXX) {
  // One line per 45 bytes, no line breaks: 46 bytes make a 45-byte and a 1-byte line.
  std::string Bytes(reinterpret_cast<const char*>(test::Pattern(46).data()), 46);
  std::string UU = BinaryToFormat(Bytes, kFormatUU);
  ASSERT_EQ(UU.size(), 1 + 60 + 1 + 4);
  EXPECT_EQ(UU[0], 'M');   // 45
  EXPECT_EQ(UU[61], '!');  // 1
  EXPECT_EQ(UU.find_first_of("\r\n"), std::string::npos);
  EXPECT_EQ(FormatToBinary(UU, kFormatUU), Bytes);

  // Hand-encoded: "Cat" is 0x43 0x61 0x74 -> 16 54 5 52; UU digits are value + 0x20, "`" for 0.
  EXPECT_EQ(BinaryToFormat("Cat", -1, kFormatUU), "#0V%T");
  EXPECT_EQ(BinaryToFormat("Cat", -1, kFormatXX), "1Eq3o");
  EXPECT_EQ(BinaryToFormat("\0", 1, kFormatUU), "!````");

  for (int32_t Id : {kFormatUU, kFormatXX}) {
    for (size_t Size : {1u, 2u, 3u, 44u, 45u, 90u, 100u}) {
      std::string B(reinterpret_cast<const char*>(test::Pattern(Size, 5).data()), Size);
      std::string Text = BinaryToFormat(B, Id);
      EXPECT_EQ(FormatToBinary(Text, Id), B) << Id << " " << Size;
      // Text broken into lines still reads back.
      EXPECT_EQ(FormatToBinary(InsertLineBreaks(Text, 10), Id), B) << Id << " " << Size;
    }
  }
  // A cut-off line is not valid text.
  EXPECT_FALSE(TStringFormat_UU::Instance().IsValidInput("#0V", 3, true));
  EXPECT_TRUE(TStringFormat_UU::Instance().IsValidInput("#0V%T", 5, false));
}

TEST(StringFormat, LineBreaks) {
  EXPECT_EQ(InsertLineBreaks("abcdefg", 3), "abc\r\ndef\r\ng");
  EXPECT_EQ(InsertLineBreaks("abcdef", 3), "abc\r\ndef\r\n");
  EXPECT_EQ(InsertLineBreaks("abc", 3), "abc");
  EXPECT_EQ(InsertLineBreaks("abc", 0), "abc");
  EXPECT_EQ(RemoveLineBreaks("a\r\nb\nc\rd"), "abcd");
}

}  // namespace
}  // namespace sfs
