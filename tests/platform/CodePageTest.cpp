/*
 * Checks the code page tables and name conversion from several sides: against iconv byte by byte,
 * against hand-written name pairs, and through the calls that display or locate bytes a page
 * leaves undefined. The first test also goes back from code point to byte, so both directions of
 * each table must agree. The name cases then require an exact conversion or a refusal, with
 * nothing replaced in between.
 */
#include "platform/CodePage.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <string>

#include "platform/Locale.h"

namespace sfs {
namespace {

// What glibc's iconv makes of Byte in code page Number: its code point, or
// false when iconv refuses the byte.
bool IconvToCodePoint(int32_t Number, uint8_t Byte, char32_t& CodePoint) {
  const std::string From = "CP" + std::to_string(Number);
  iconv_t Cd = iconv_open("UTF-32LE", From.c_str());
  // A missing converter throws, because returning false would read as "this byte is undefined" and
  // blame the table.
  if (Cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("iconv cannot convert from " + From);
  char In[1] = {static_cast<char>(Byte)};
  unsigned char Out[8] = {};
  char* InP = In;
  char* OutP = reinterpret_cast<char*>(Out);
  size_t InLeft = 1, OutLeft = sizeof Out;
  size_t R = iconv(Cd, &InP, &InLeft, &OutP, &OutLeft);
  // 1255 and 1258 hold a letter back for a combining mark that may follow.
  if (R != static_cast<size_t>(-1)) R = iconv(Cd, nullptr, nullptr, &OutP, &OutLeft);
  iconv_close(Cd);
  // One code point in UTF-32LE takes 4 of the 8 bytes, so exactly 4 must remain; no output or two
  // code points count as a refusal.
  if (R == static_cast<size_t>(-1) || OutLeft != 4) return false;
  // Little-endian assembly: AC 20 00 00 becomes 0xAC | 0x20 << 8 = 0x20AC, the euro sign. The top
  // byte is widened to unsigned first, since shifting it as an int could reach the sign bit.
  CodePoint = static_cast<char32_t>(Out[0] | Out[1] << 8 | Out[2] << 16 | static_cast<uint32_t>(Out[3]) << 24);
  return true;
}

TEST(CodePage, TablesAgreeWithIconvBothWays) {
  ASSERT_EQ(TCodePage::Numbers(), (std::vector<int32_t>{1250, 1251, 1252, 1253, 1254, 1255, 1256, 1257, 1258}));
  for (int32_t Number : TCodePage::Numbers()) {
    SCOPED_TRACE(Number);
    const TCodePage& Page = *TCodePage::Find(Number);
    // B is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
    for (int B = 0; B < 256; ++B) {
      SCOPED_TRACE(B);
      char32_t Ours = 0, Theirs = 0;
      const bool Defined = Page.ToCodePoint(static_cast<uint8_t>(B), Ours);
      ASSERT_EQ(Defined, IconvToCodePoint(Number, static_cast<uint8_t>(B), Theirs));
      if (!Defined) continue;
      EXPECT_EQ(Ours, Theirs);
      uint8_t Back = 0;
      ASSERT_TRUE(Page.FromCodePoint(Ours, Back));
      EXPECT_EQ(Back, B);
    }
  }
}

struct TNameCase {
  int32_t CodePage;
  const char* Utf8;
  const char* Bytes;  // null: refused
};

// The literal with \xDC is split in two because a hex escape swallows every hex digit after it,
// and the b of "bung" is one.
constexpr TNameCase kNames[] = {
    {1252, "Größe.xml", "\x47\x72\xF6\xDF\x65\x2E\x78\x6D\x6C"},
    {1252, "Ärger/Übung.txt", "\xC4rger/\xDC" "bung.txt"},
    {1252, "€ – „x“", "\x80 \x96 \x84x\x93"},
    {1254, "ığüşöç İ", "\xFD\xF0\xFC\xFE\xF6\xE7 \xDD"},
    {1251, "Файл.txt", "\xD4\xE0\xE9\xEB.txt"},
    {1252, "Файл.txt", nullptr},
    {1252, "ā", nullptr},            // no look-alike stands in
    {1252, "smile \xF0\x9F\x98\x80", nullptr},
    {1252, "bad \xC3", nullptr},     // cut sequence
    {1252, "\xC0\x80", nullptr},     // overlong NUL
    {1252, "\xED\xA0\x80", nullptr}, // surrogate
    {1252, "plain.txt", "plain.txt"},
};

TEST(CodePage, ConvertsNamesExactlyOrRefuses) {
  for (const TNameCase& C : kNames) {
    SCOPED_TRACE(std::string(C.Utf8) + " in " + std::to_string(C.CodePage));
    const TCodePage& Page = *TCodePage::Find(C.CodePage);
    std::string Bytes;
    ASSERT_EQ(Page.FromUtf8(C.Utf8, Bytes), C.Bytes != nullptr);
    if (C.Bytes == nullptr) continue;
    EXPECT_EQ(Bytes, C.Bytes);
    std::string Back;
    ASSERT_TRUE(Page.ToUtf8(Bytes, Back));
    EXPECT_EQ(Back, C.Utf8);
  }
}

TEST(CodePage, UndefinedBytesAreShownEscapedAndFound) {
  const TCodePage& Page = *TCodePage::Find(1252);
  const std::string Stored = "a\x81z\xE9";
  std::string Utf8;
  // A single undefined byte fails the whole strict conversion, while the display form writes it as
  // the four characters \x81 and converts the rest.
  EXPECT_FALSE(Page.ToUtf8(Stored, Utf8));
  EXPECT_EQ(Page.ToUtf8Shown(Stored), "a\\x81zé");
  uint8_t Byte = 0;
  ASSERT_TRUE(Page.FindUndefined(Stored, Byte));
  EXPECT_EQ(Byte, 0x81);
  EXPECT_FALSE(Page.FindUndefined("abc\xE9", Byte));
}

TEST(CodePage, ChoiceByLocaleAndByName) {
  EXPECT_EQ(TCodePage::ForLocale(kLocaleTurkish).Number(), 1254);
  EXPECT_EQ(TCodePage::ForLocale(kLocaleInvariant).Number(), 1252);
  EXPECT_EQ(TCodePage::Find(1252)->Name(), "Windows-1252");
  EXPECT_EQ(TCodePage::Find(437), nullptr);
  // Zero means no page. The whole text has to match, so an extra digit or a plus sign is refused,
  // as is 1249, a number without a table.
  struct {
    const char* Text;
    int32_t Number;
  } const Cases[] = {{"1251", 1251}, {"cp1254", 1254}, {"Windows-1250", 1250}, {"WINDOWS-1258", 1258},
                     {"1249", 0},    {"utf-8", 0},     {"", 0},              {"cp", 0},
                     {"12520", 0},   {"+1252", 0}};
  for (const auto& C : Cases) EXPECT_EQ(TCodePage::ParseNumber(C.Text), C.Number) << C.Text;
}

}  // namespace
}  // namespace sfs
