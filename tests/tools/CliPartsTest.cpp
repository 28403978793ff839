// The sfs tool's pure parts: argument values, names and text forms.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tools/sfs/ArchivePath.h"
#include "tools/sfs/ExtractTree.h"
#include "tools/sfs/Format.h"
#include "tools/sfs/Methods.h"
#include "tools/sfs/ProgressBar.h"

namespace sfs::cli {
namespace {

// Each method is checked in three directions: name to number, number written as text to number,
// and number back to name. A new method needs a row here with both forms.
TEST(CliMethods, NamesAndNumbers) {
  const std::pair<const char*, int> Names[] = {{"none", 0},     {"zlib-fast", 1}, {"zlib", 2},       {"ppm", 3},
                                               {"ppm-best", 4}, {"zlib-best", 5}, {"ppm-fast", 6},   {"bzip2-fast", 7},
                                               {"bzip2", 8},    {"bzip2-best", 9}};
  for (const auto& [Name, Number] : Names) {
    SCOPED_TRACE(Name);
    EXPECT_EQ(ParseMethod(Name), std::optional<uint8_t>(static_cast<uint8_t>(Number)));
    EXPECT_EQ(ParseMethod(std::to_string(Number)), std::optional<uint8_t>(static_cast<uint8_t>(Number)));
    EXPECT_EQ(MethodName(static_cast<uint8_t>(Number)), Name);
  }
  // Parsing is exact: "ZLIB" fails on case, "zlib9" on its tail, and "10" is one past the last
  // number. MethodName still gives 10 a text, so an unknown number can be shown.
  for (const char* Bad : {"", "10", "zlib9", "ZLIB", "-1"}) EXPECT_EQ(ParseMethod(Bad), std::nullopt) << Bad;
  EXPECT_EQ(MethodName(10), "method 10");
}

TEST(CliMethods, Sizes) {
  // Suffixes are powers of 1024 in either case, so "64K" and "64kib" both give 64 * 1024 = 65536.
  // The upper edge is tested from both sides: 8388607T is 2^63 - 2^40 and fits an int64_t, while
  // one T more is 2^63 and does not.
  const std::pair<const char*, std::optional<int64_t>> Cases[] = {
      {"380", 380},
      {"64K", 65536},
      {"64kib", 65536},
      {"650M", 650LL << 20},
      {"2GB", 2LL << 30},
      {"1t", 1LL << 40},
      {"8388607T", 8388607LL << 40},
      {"8388608T", std::nullopt},  // 2^63
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"M", std::nullopt},
      {"12X", std::nullopt},
      {"12KX", std::nullopt},
      {"-5", std::nullopt},
  };
  for (const auto& [Text, Value] : Cases) EXPECT_EQ(ParseSize(Text), Value) << Text;
}

TEST(CliNames, UnsafeNamesAreRefused) {
  // The length 3 for "a\0b" matters: without it the string would end at the zero byte and become
  // the harmless "a".
  const std::pair<std::string, bool> Cases[] = {
      {"file.txt", true}, {".hidden", true},  {"...", true},     {"ab:c", true},      {"Ç:x", true},
      {"", false},        {".", false},       {"..", false},     {"../x", false},    {"..\\evil", false},
      {"/etc/x", false},  {"a/b", false},     {"C:evil", false}, {"z:", false},      {std::string("a\0b", 3), false},
  };
  for (const auto& [Name, Safe] : Cases) EXPECT_EQ(UnsafeNameReason(Name).empty(), Safe) << Name;
}

TEST(CliNames, ArchivePathsFromTheUser) {
  const std::pair<const char*, TArchivePath> Cases[] = {
      {"", {}},
      {"/", {}},
      {"docs/x.txt", {"docs", "x.txt"}},
      {"\\docs\\x.txt", {"docs", "x.txt"}},
      {"docs//./x.txt/", {"docs", "x.txt"}},
      {"a/../b", {"b"}},
      {"../../a", {"a"}},
  };
  // Empty and "." parts vanish and ".." drops the part before it, so "a/../b" gives b. At the root
  // there is nothing left to drop, so "../../a" gives a.
  for (const auto& [Text, Path] : Cases) EXPECT_EQ(SplitArchivePath(Text), Path) << Text;
  const TCodePage& Latin = *TCodePage::Find(1252);
  EXPECT_EQ(DisplayPath({"docs", "x.txt"}, Latin), "docs/x.txt");
  EXPECT_EQ(LibraryPath({"docs", "x.txt"}), "/docs/x.txt");
  EXPECT_EQ(DisplayPath({}, Latin), "/");
  EXPECT_EQ(PrintableName("a\tb\x7f", Latin), "a\\x09b\\x7f");
  // Stored names are code-page bytes; typed and shown ones UTF-8.
  EXPECT_EQ(DisplayPath({"\xC4rger", "\x81\xDC" "bung"}, Latin), "Ärger/\\x81Übung");
  TArchivePath Path;
  // Here ".." removes Ärger and leaves Größe, whose ö and ß become the bytes F6 and DF. The
  // expected literal is split before "e" because a hex escape would take that letter as another
  // digit.
  ASSERT_TRUE(ParseArchivePath("/Ärger/../Größe", Latin, Path));
  EXPECT_EQ(Path, TArchivePath{"Gr\xF6\xDF" "e"});
  EXPECT_FALSE(ParseArchivePath("a/Файл", Latin, Path));
  EXPECT_EQ(ParseNewArchivePath("Ärger/x", Latin, Path), TNameRefusal::None);
  EXPECT_EQ(Path, (TArchivePath{"\xC4rger", "x"}));
  // On a refusal Path ends with the refused part as it was typed, after the parts already
  // converted, so a message can name it: ok, then Файл still in UTF-8.
  EXPECT_EQ(ParseNewArchivePath("ok/Файл/x", Latin, Path), TNameRefusal::CodePage);
  EXPECT_EQ(Path, (TArchivePath{"ok", "Файл"}));
  EXPECT_EQ(ParseNewArchivePath("a/b\tc", Latin, Path), TNameRefusal::Control);
}

TEST(CliFormat, JsonStrings) {
  EXPECT_EQ(JsonString("plain"), "\"plain\"");
  EXPECT_EQ(JsonString("q\"b\\n\n"), "\"q\\\"b\\\\n\\n\"");
  EXPECT_EQ(JsonString("\x01"), "\"\\u0001\"");
  EXPECT_EQ(JsonString("\xC3\xA4"), "\"\xC3\xA4\"");        // UTF-8 passes
  EXPECT_EQ(JsonString("\xE4"), "\"\\u00e4\"");              // a Latin-1 byte
  EXPECT_EQ(JsonString("\xC3"), "\"\\u00c3\"");              // cut sequence
  EXPECT_EQ(JsonString("\xED\xA0\x80"), "\"\\u00ed\\u00a0\\u0080\"");  // a surrogate is no UTF-8

  TJsonWriter J;
  J.BeginObject();
  J.Key("a");
  J.BeginArray();
  J.Number(int64_t{1});
  J.Null();
  J.EndArray();
  J.Key("b");
  J.BeginObject();
  J.EndObject();
  J.Key("c");
  // Numbers with a fraction are rounded to two places, so 12.345 is written as 12.35.
  J.Number(12.345);
  J.EndObject();
  EXPECT_EQ(J.Text(), "{\n  \"a\": [\n    1,\n    null\n  ],\n  \"b\": {},\n  \"c\": 12.35\n}\n");
}

TEST(CliFormat, AttributesSizesRatios) {
  EXPECT_EQ(AttributeFlags(0, false), "------");
  // Each attribute bit has a fixed place in the text: 16 gives d, 1 r, 2 h, 4 s and 32 a. The last
  // place, p, comes from the separate flag, not from a bit.
  EXPECT_EQ(AttributeFlags(16 | 2, false), "d-h---");
  EXPECT_EQ(AttributeFlags(1 | 4 | 32, true), "-r-sap");
  EXPECT_EQ(HumanSize(1023), "1023 B");
  EXPECT_EQ(HumanSize(1536), "1.5 KiB");
  EXPECT_EQ(HumanSize(5LL << 30), "5.0 GiB");
  // The ratio is the share saved: 50 stored of 200 is 1 - 50/200 = 75 %. An empty file has nothing
  // to divide by and gets a dash.
  EXPECT_EQ(RatioText(200, 50), "75.0%");
  EXPECT_EQ(RatioText(0, 128), "-");
  EXPECT_EQ(LocalTimeText(0), "-");
}

TEST(CliProgress, RenderFitsTheWidth) {
  // Half of 1 MiB fills 10 of the bar's 20 cells.
  const std::string Line = TProgressBar::Render(512 * 1024, 1024 * 1024, 2048.0, "docs/file.txt", 80);
  EXPECT_EQ(Line.rfind("[##########..........]  50% 512.0 KiB / 1.0 MiB  2.0 KiB/s  docs/file.txt", 0), 0u) << Line;
  const std::string Long = TProgressBar::Render(1, 2, 0, std::string(200, 'n') + "/tail.bin", 60);
  // A name too long for the line is cut at its front, so the file's own name at the end stays
  // visible.
  EXPECT_LT(Long.size(), 60u);
  EXPECT_EQ(Long.substr(Long.size() - 8), "tail.bin");
  // More done than expected (estimates) never draws past 100 %.
  EXPECT_NE(TProgressBar::Render(300, 100, 0, "", 80).find("100%"), std::string::npos);
  EXPECT_LE(TProgressBar::Render(1, 1, 0, "x", 10).size(), 9u);
}

}  // namespace
}  // namespace sfs::cli
