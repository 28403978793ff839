/*
 * Turns file sizes, times, attributes and strings into text, and builds indented JSON in memory.
 * Both time functions go through one local-time conversion and differ in layout and in what they
 * return on failure. In the JSON writer every value and key first passes through BeforeValue,
 * which uses a stack with one flag per open bracket to decide on commas and line breaks. Strings
 * and keys share one escaping routine.
 */
#include "tools/sfs/Format.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include "platform/DiskFolder.h"
#include "platform/FileTime.h"

namespace sfs::cli {

namespace {

bool ToLocalTm(int64_t FileTime, std::tm& Out) {
  if (FileTime <= 0) return false;
  // Ticks are rebased from the file time epoch to the Unix epoch, then cut to whole seconds.
  const int64_t Seconds = (FileTime - kFileTimeUnixEpoch) / kFileTimeTicksPerSecond;
  const std::time_t T = static_cast<std::time_t>(Seconds);
  return localtime_r(&T, &Out) != nullptr;
}

// Length of the UTF-8 sequence starting at I, 0 when it is not valid.
size_t Utf8Length(std::string_view S, size_t I) {
  const auto B = [&](size_t K) { return static_cast<unsigned char>(S[K]); };
  const unsigned char C = B(I);
  size_t N = 0;
  // 0x80 to 0xBF are continuation bytes, and 0xC0 and 0xC1 could only start overlong forms, so
  // none of them may lead.
  if (C >= 0xC2 && C <= 0xDF)
    N = 2;
  else if (C >= 0xE0 && C <= 0xEF)
    N = 3;
  else if (C >= 0xF0 && C <= 0xF4)
    N = 4;
  else
    return 0;
  // Must come before the loop below, which reads up to N - 1 bytes past I.
  if (I + N > S.size()) return 0;
  for (size_t K = 1; K < N; ++K)
    if ((B(I + K) & 0xC0) != 0x80) return 0;
  // Overlong forms, surrogates and code points above U+10FFFF.
  if (C == 0xE0 && B(I + 1) < 0xA0) return 0;
  if (C == 0xED && B(I + 1) > 0x9F) return 0;
  if (C == 0xF0 && B(I + 1) < 0x90) return 0;
  if (C == 0xF4 && B(I + 1) > 0x8F) return 0;
  return N;
}

}  // namespace

std::string HumanSize(int64_t Bytes) {
  if (Bytes < 1024) return std::to_string(Bytes) + " B";
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double Value = static_cast<double>(Bytes) / 1024.0;
  size_t Unit = 0;
  // 12582912 bytes enter as 12288.0 KiB; one more division gives 12.0 and Unit 1, so "12.0 MiB".
  while (Value >= 1024.0 && Unit + 1 < std::size(kUnits)) {
    Value /= 1024.0;
    ++Unit;
  }
  char Buf[32];
  std::snprintf(Buf, sizeof Buf, "%.1f %s", Value, kUnits[Unit]);
  return Buf;
}

std::string LocalTimeText(int64_t FileTime) {
  std::tm Tm{};
  if (!ToLocalTm(FileTime, Tm)) return "-";
  char Buf[64];
  if (std::strftime(Buf, sizeof Buf, "%Y-%m-%d %H:%M:%S", &Tm) == 0) return "-";
  return Buf;
}

std::string LocalTimeIso(int64_t FileTime) {
  std::tm Tm{};
  if (!ToLocalTm(FileTime, Tm)) return {};
  char Buf[64];
  if (std::strftime(Buf, sizeof Buf, "%Y-%m-%dT%H:%M:%S%z", &Tm) == 0) return {};
  std::string Text = Buf;
  // strftime gives +0200; ISO 8601 wants +02:00.
  if (Text.size() >= 5) Text.insert(Text.size() - 2, ":");
  return Text;
}

std::string AttributeFlags(int32_t Attributes, bool HasPassword) {
  std::string Flags = "------";
  if (Attributes & kAttrDirectory) Flags[0] = 'd';
  if (Attributes & kAttrReadOnly) Flags[1] = 'r';
  if (Attributes & kAttrHidden) Flags[2] = 'h';
  if (Attributes & kAttrSystem) Flags[3] = 's';
  if (Attributes & kAttrArchive) Flags[4] = 'a';
  if (HasPassword) Flags[5] = 'p';
  return Flags;
}

std::string RatioText(int64_t Size, int64_t StoredSize) {
  if (Size <= 0) return "-";
  char Buf[32];
  // Size 1000 stored as 459 gives "54.1%"; stored as 1200 it gives "-20.0%", as growth is not
  // clamped.
  std::snprintf(Buf, sizeof Buf, "%.1f%%",
                (1.0 - static_cast<double>(StoredSize) / static_cast<double>(Size)) * 100.0);
  return Buf;
}

std::string JsonString(std::string_view Text) {
  std::string Out = "\"";
  char Buf[8];
  for (size_t I = 0; I < Text.size();) {
    const unsigned char C = static_cast<unsigned char>(Text[I]);
    if (C >= 0x80) {
      const size_t N = Utf8Length(Text, I);
      if (N > 0) {
        Out.append(Text.substr(I, N));
        I += N;
      } else {
        std::snprintf(Buf, sizeof Buf, "\\u%04x", C);
        Out += Buf;
        ++I;
      }
      continue;
    }
    switch (C) {
      case '"': Out += "\\\""; break;
      case '\\': Out += "\\\\"; break;
      case '\n': Out += "\\n"; break;
      case '\r': Out += "\\r"; break;
      case '\t': Out += "\\t"; break;
      default:
        if (C < 0x20 || C == 0x7F) {
          std::snprintf(Buf, sizeof Buf, "\\u%04x", C);
          Out += Buf;
        } else {
          Out += static_cast<char>(C);
        }
    }
    ++I;
  }
  Out += '"';
  return Out;
}

void TJsonWriter::NewLine() {
  FOut += '\n';
  // Two spaces per open bracket. Open pushes its flag after BeforeValue, and Close pops before
  // calling here, so a closing bracket lines up with the line that opened it.
  FOut.append(2 * FHasItems.size(), ' ');
}

void TJsonWriter::BeforeValue() {
  // Key has already written the comma and indentation, so its value stays on the same line.
  if (FAfterKey) {
    FAfterKey = false;
    return;
  }
  // A value outside all brackets is the document itself and gets no separator.
  if (FHasItems.empty()) return;
  if (FHasItems.back()) FOut += ',';
  FHasItems.back() = true;
  NewLine();
}

void TJsonWriter::Open(char Bracket) {
  BeforeValue();
  FOut += Bracket;
  FHasItems.push_back(false);
}

void TJsonWriter::Close(char Bracket) {
  // Needs a matching Open, since back() on an empty vector is undefined.
  const bool HadItems = FHasItems.back();
  FHasItems.pop_back();
  // An empty object or array stays on one line, as {} or [].
  if (HadItems) NewLine();
  FOut += Bracket;
}

void TJsonWriter::BeginObject() { Open('{'); }
void TJsonWriter::EndObject() { Close('}'); }
void TJsonWriter::BeginArray() { Open('['); }
void TJsonWriter::EndArray() { Close(']'); }

void TJsonWriter::Key(std::string_view Name) {
  BeforeValue();
  FOut += JsonString(Name);
  FOut += ": ";
  FAfterKey = true;
}

void TJsonWriter::String(std::string_view Text) {
  BeforeValue();
  FOut += JsonString(Text);
}

void TJsonWriter::Number(int64_t Value) {
  BeforeValue();
  FOut += std::to_string(Value);
}

void TJsonWriter::Number(double Value) {
  BeforeValue();
  // JSON has no notation for NaN or infinity.
  if (!std::isfinite(Value)) {
    FOut += "null";
    return;
  }
  char Buf[64];
  std::snprintf(Buf, sizeof Buf, "%.2f", Value);
  FOut += Buf;
}

void TJsonWriter::Bool(bool Value) {
  BeforeValue();
  FOut += Value ? "true" : "false";
}

void TJsonWriter::Null() {
  BeforeValue();
  FOut += "null";
}

}  // namespace sfs::cli
