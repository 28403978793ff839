#pragma once
// Text forms of sizes, times and attributes, and a small JSON writer.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sfs::cli {

// "1.5 KiB", "12.0 MiB"; plain bytes below 1 KiB ("512 B").
std::string HumanSize(int64_t Bytes);

// A UTC file time as local time: "2024-05-01 12:34:56", or "-" when it
// cannot be shown (zero or out of range).
std::string LocalTimeText(int64_t FileTime);
// The same as ISO 8601 with the local offset, "2024-05-01T12:34:56+02:00";
// empty when it cannot be shown.
std::string LocalTimeIso(int64_t FileTime);

// Six flags: d(irectory) r(ead-only) h(idden) s(ystem) a(rchive) p(assword),
// "-" for each one that is not set.
std::string AttributeFlags(int32_t Attributes, bool HasPassword);

// Percentage saved by compression, "54.1%"; "-" without a logical size.
std::string RatioText(int64_t Size, int64_t StoredSize);

// A JSON string literal. Names are single-byte texts: valid UTF-8 passes
// as it is, any other byte >= 0x80 is taken as Latin-1.
std::string JsonString(std::string_view Text);

// Writes indented JSON; the caller pairs Begin/End and puts Key before every
// value inside an object.
class TJsonWriter {
 public:
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view Name);
  void String(std::string_view Text);
  void Number(int64_t Value);
  void Number(double Value);
  void Bool(bool Value);
  void Null();

  // The document with a final line end.
  std::string Text() const { return FOut + "\n"; }

 private:
  void BeforeValue();
  void Open(char Bracket);
  void Close(char Bracket);
  void NewLine();

  std::string FOut;
  std::vector<bool> FHasItems;  // one per open bracket
  bool FAfterKey = false;
};

}  // namespace sfs::cli
