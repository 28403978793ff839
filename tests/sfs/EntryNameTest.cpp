/*
 * Runs a table of UTF-8 names through CheckEntryName for code page 1252 and compares the refusal
 * reason and the converted name that comes out. Accepted names arrive as code page bytes and
 * refused ones leave the output empty. The refusal texts that a user reads are checked at the end.
 */
#include "sfs/EntryName.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/CodePage.h"

namespace sfs {
namespace {

// Takes a string because one "ä" is two bytes of UTF-8, which the fill constructor of std::string
// cannot repeat.
std::string Repeat(const std::string& Text, int Times) {
  std::string Out;
  for (int I = 0; I < Times; ++I) Out += Text;
  return Out;
}

TEST(EntryName, OneRuleForEveryWayIn) {
  const TCodePage& Latin = *TCodePage::Find(1252);
  const struct {
    std::string Name;
    TNameRefusal Why;
  } Cases[] = {
      {"plain.txt", TNameRefusal::None},
      {"Größe.xml", TNameRefusal::None},
      {"..x", TNameRefusal::None},
      {std::string(255, 'n'), TNameRefusal::None},
      {std::string(127, 'n') + "ä", TNameRefusal::None},  // 129 bytes of UTF-8
      {"", TNameRefusal::Empty},
      {".", TNameRefusal::Empty},
      {"..", TNameRefusal::Empty},
      {"a\\b", TNameRefusal::Separator},
      {"a/b", TNameRefusal::Separator},
      {"tab\there", TNameRefusal::Control},
      {"bell\x07", TNameRefusal::Control},
      {"del\x7F", TNameRefusal::Control},
      {std::string("nul\0x", 5), TNameRefusal::Control},
      {"C:x", TNameRefusal::DriveLetter},
      {"z:", TNameRefusal::DriveLetter},
      {std::string(256, 'n'), TNameRefusal::TooLong},
      {std::string(259, 'n'), TNameRefusal::TooLong},
      {std::string(200, 'n') + Repeat("ä", 30), TNameRefusal::TooLong},  // 230 characters, 260 bytes
      {"Файл.txt", TNameRefusal::CodePage},
      {"bad\xFF", TNameRefusal::CodePage},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    // Filled beforehand, so a refusal that merely left the output alone would fail the check for
    // an empty string.
    std::string Stored = "left over";
    EXPECT_EQ(CheckEntryName(C.Name, Latin, Stored), C.Why);
    if (C.Why != TNameRefusal::None) {
      EXPECT_EQ(Stored, "");
    }
  }
  std::string Stored;
  ASSERT_EQ(CheckEntryName("Größe.xml", Latin, Stored), TNameRefusal::None);
  // The literal is split because an e right after \xDF would be read as another hex digit.
  EXPECT_EQ(Stored, "Gr\xF6\xDF" "e.xml");
  EXPECT_EQ(NameRefusalText(TNameRefusal::CodePage, Latin), "cannot be stored in the archive's code page Windows-1252");
  EXPECT_EQ(NameRefusalText(TNameRefusal::TooLong, Latin), "cannot be stored: its name is longer than 255 bytes");
}

}  // namespace
}  // namespace sfs
