/*
 * Decides whether one entry name may be stored. CheckEntryName runs its tests in a fixed order on
 * the UTF-8 text and converts to the code page last; NameRefusalText turns its verdict into the
 * end of a message.
 */
#include "sfs/EntryName.h"

#include "platform/CodePage.h"

namespace sfs {

TNameRefusal CheckEntryName(std::string_view Utf8, const TCodePage& CodePage, std::string& Stored) {
  Stored.clear();
  if (Utf8.empty() || Utf8 == "." || Utf8 == "..") return TNameRefusal::Empty;
  if (Utf8.find_first_of("/\\") != std::string_view::npos) return TNameRefusal::Separator;
  // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative and pass
  // for a control character.
  for (const char C : Utf8)
    if (static_cast<unsigned char>(C) < 0x20 || C == 0x7F) return TNameRefusal::Control;
  const unsigned char First = static_cast<unsigned char>(Utf8[0]);
  // Only ASCII letters count as drives: "C:notes" is refused here, "1:notes" is not.
  if (Utf8.size() >= 2 && Utf8[1] == ':' && ((First >= 'A' && First <= 'Z') || (First >= 'a' && First <= 'z')))
    return TNameRefusal::DriveLetter;
  if (Utf8.size() > kMaxEntryNameBytes) return TNameRefusal::TooLong;
  std::string Bytes;
  // Converting into a local string leaves Stored empty when the conversion fails.
  if (!CodePage.FromUtf8(Utf8, Bytes)) return TNameRefusal::CodePage;
  Stored = std::move(Bytes);
  return TNameRefusal::None;
}

std::string NameRefusalText(TNameRefusal Why, const TCodePage& CodePage) {
  switch (Why) {
    case TNameRefusal::None: return {};
    case TNameRefusal::Empty: return "cannot be stored: its name is empty, \".\" or \"..\"";
    case TNameRefusal::Separator:
      return "cannot be stored: its name contains \"\\\", which the archive takes as a separator";
    case TNameRefusal::Control: return "cannot be stored: its name contains a control character";
    case TNameRefusal::DriveLetter: return "cannot be stored: its name starts with a drive letter";
    case TNameRefusal::TooLong:
      return "cannot be stored: its name is longer than " + std::to_string(kMaxEntryNameBytes) + " bytes";
    case TNameRefusal::CodePage: return "cannot be stored in the archive's code page " + CodePage.Name();
  }
  return {};
}

}  // namespace sfs
