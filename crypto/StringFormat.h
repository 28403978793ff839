#pragma once
#ifndef SFS_INTERNAL
#error "crypto header: include sfs/SingleFileSystem.h instead"
#endif
// Bytes-to-text formats (copy, hexadecimal, Base64, UU, XX), their registry
// and the two conversion entry points. Each format class has one immutable
// instance; the registry holds pointers to those instances.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Exception.h"

namespace sfs {

class EStringFormat : public Exception {
 public:
  using Exception::Exception;
};

inline constexpr const char* kFormatNotExists = "String Format \"%d\" not exists.";
inline constexpr const char* kFormatCannotConvert = "Input can not be convert to %s Format.";
inline constexpr const char* kFormatNotValid = "Input is not an valid %s Format.";

inline constexpr int32_t kFormatCopy = 1;
inline constexpr int32_t kFormatHex = 16;
inline constexpr int32_t kFormatHexL = 1016;
inline constexpr int32_t kFormatMIME64 = 4196;
inline constexpr int32_t kFormatUU = 21845;
inline constexpr int32_t kFormatXX = 22616;
inline constexpr int32_t DefaultFormatId = kFormatMIME64;

// The copy format: bytes pass unchanged. Descendants override what differs.
class TStringFormat {
 public:
  virtual ~TStringFormat() = default;
  static const TStringFormat& Instance();

  // Text to bytes; Result is replaced. Raises EStringFormat where the text
  // cannot be decoded (UU and XX only; the others skip what they cannot use).
  virtual void FromText(const char* Value, int32_t Len, std::string& Result) const;
  // Bytes to text; Result is replaced.
  virtual void ToText(const char* Value, int32_t Len, std::string& Result) const;
  // Without a name of its own, a descendant shows FormatClassLabel(ClassName()).
  virtual std::string DisplayName() const;
  virtual int32_t FormatId() const { return kFormatCopy; }
  // Always true towards text; from text, whether the characters (and for UU
  // and XX the line structure) fit the format.
  virtual bool IsValidInput(const char* Value, int32_t Len, bool FromText) const;
  virtual std::string_view ClassName() const { return "TStringFormat"; }

 protected:
  TStringFormat() = default;
};

class TStringFormat_HEX : public TStringFormat {
 public:
  static const TStringFormat_HEX& Instance();
  void FromText(const char* Value, int32_t Len, std::string& Result) const override;
  void ToText(const char* Value, int32_t Len, std::string& Result) const override;
  std::string DisplayName() const override { return "Hexadecimal"; }
  int32_t FormatId() const override { return kFormatHex; }
  bool IsValidInput(const char* Value, int32_t Len, bool FromText) const override;
  std::string_view ClassName() const override { return "TStringFormat_HEX"; }
  // The 16 digits, then every other accepted character.
  virtual std::string_view Alphabet() const;

 protected:
  TStringFormat_HEX() = default;
};

class TStringFormat_HEXL : public TStringFormat_HEX {
 public:
  static const TStringFormat_HEXL& Instance();
  std::string DisplayName() const override { return "Hexadecimal lowercase"; }
  int32_t FormatId() const override { return kFormatHexL; }
  std::string_view ClassName() const override { return "TStringFormat_HEXL"; }
  std::string_view Alphabet() const override;

 protected:
  TStringFormat_HEXL() = default;
};

class TStringFormat_MIME64 : public TStringFormat_HEX {
 public:
  static const TStringFormat_MIME64& Instance();
  void FromText(const char* Value, int32_t Len, std::string& Result) const override;
  void ToText(const char* Value, int32_t Len, std::string& Result) const override;
  std::string DisplayName() const override { return "MIME Base 64"; }
  int32_t FormatId() const override { return kFormatMIME64; }
  std::string_view ClassName() const override { return "TStringFormat_MIME64"; }
  // The 64 digits and "=", then every other accepted character.
  std::string_view Alphabet() const override;

 protected:
  TStringFormat_MIME64() = default;
};

class TStringFormat_UU : public TStringFormat {
 public:
  static const TStringFormat_UU& Instance();
  void FromText(const char* Value, int32_t Len, std::string& Result) const override;
  void ToText(const char* Value, int32_t Len, std::string& Result) const override;
  std::string DisplayName() const override { return "UU Coding"; }
  int32_t FormatId() const override { return kFormatUU; }
  bool IsValidInput(const char* Value, int32_t Len, bool FromText) const override;
  std::string_view ClassName() const override { return "TStringFormat_UU"; }
  // The 64 digits (values 0 to 63), then every other accepted character.
  virtual std::string_view Alphabet() const;

 protected:
  TStringFormat_UU() = default;
};

class TStringFormat_XX : public TStringFormat_UU {
 public:
  static const TStringFormat_XX& Instance();
  std::string DisplayName() const override { return "XX Coding"; }
  int32_t FormatId() const override { return kFormatXX; }
  std::string_view ClassName() const override { return "TStringFormat_XX"; }
  std::string_view Alphabet() const override;

 protected:
  TStringFormat_XX() = default;
};

// A class name from its first "_" on, without the "_" (the whole name when it has none).
std::string FormatClassLabel(std::string_view ClassName);

// Adds formats to the registry; a format whose FormatId is already registered
// replaces that entry in its place.
void RegisterFormatClasses(const std::vector<const TStringFormat*>& Classes);

// The first registered format with Id (-1 means DefaultFormatId), or null.
const TStringFormat* FindStringFormat(int32_t Id);

// Empty result for null Data, Id 0 or an empty input; Len < 0 means up to the
// first zero byte. Raises EStringFormat "String Format "<Id>" not exists." for
// an unknown Id and "Input can not be convert to <name> Format." for input the
// format refuses.
std::string BinaryToFormat(const void* Data, int32_t Len, int32_t Id);
std::string BinaryToFormat(std::string_view Data, int32_t Id);

// As BinaryToFormat in the other direction; invalid text raises
// "Input is not an valid <name> Format.".
std::string FormatToBinary(const char* Text, int32_t Len, int32_t Id);
std::string FormatToBinary(std::string_view Text, int32_t Id);

// Cuts Text into lines of Width characters, each full line followed by CR LF
// (a shorter last line gets none). Unchanged unless 0 < Width < length.
std::string InsertLineBreaks(std::string_view Text, int32_t Width);

// Text without its CR and LF characters.
std::string RemoveLineBreaks(std::string_view Text);

}  // namespace sfs
