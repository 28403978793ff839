#pragma once
#ifndef SFS_INTERNAL
#error "engine header: include sfs/SingleFileSystem.h instead"
#endif
// Case-insensitive, locale-ordered comparison of single-byte names, used to
// order the directory's name index and to match path components.

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/Locale.h"

namespace sfs {

// The comparison tables; built from the user's locale on first use and
// rebuilt only by InitNameCompare.
struct TNameCompareTables {
  int32_t FLocaleId = 0;
  std::array<uint8_t, 256> FSortRank{};   // rank of each byte value
  std::array<uint8_t, 256> FUpperRank{};  // by rank: rank of the upper-case form
  bool FRankedCompare = false;            // FSortRank is a permutation of 0..255
};

// Rebuilds the tables for Locale. Identifier 1055 takes the built-in Turkish
// tables; any other asks Locale for the single-character order and
// upper-casing. When the ranks are no permutation, CompareNames falls back to
// Locale's case-insensitive string comparison, so Locale must then outlive
// every later CompareNames call (until the next InitNameCompare).
void InitNameCompare(const TLocaleService& Locale);
// Rebuilds the tables for identifier LocaleId with the fixed byte order as the
// locale service (see platform/Locale.h); 1055 gives the Turkish tables.
void InitNameCompare(int32_t LocaleId);
// Rebuilds the tables for the user's locale (the start-up default).
void InitNameCompareFromEnvironment();

const TNameCompareTables& NameCompareTables();
// Changes whenever InitNameCompare rebuilds the tables: orders and hashes
// made before then may no longer hold.
uint64_t NameCompareGeneration();

// Negative when A sorts before B, 0 when equal, positive otherwise. A zero
// byte inside a view ends that name, like the end of the view.
int32_t CompareNames(std::string_view A, std::string_view B);
// A byte string whose plain (unsigned, shorter-first) order is the order of
// CompareNames: Key := the upper-case rank of each byte of Name up to the
// name's end. False (Key untouched) when the tables give no such key (the
// locale's own comparison is in use); sort with CompareNames then.
bool NameSortKey(std::string_view Name, std::string& Key);

// A hash of Name's key (see NameSortKey): names that CompareNames finds equal
// hash alike. False when there are no such keys (the locale's own comparison
// is in use).
bool NameKeyHash(std::string_view Name, uint64_t& Hash);

// The built-in Turkish order (Windows-1254 byte values in rank order) and
// upper-case rule.
const std::array<uint8_t, 256>& TurkishOrder();
uint8_t TurkishUpper(uint8_t C);

}  // namespace sfs
