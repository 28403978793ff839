/*
 * Finds the user's locale name and identifier, and compares or upper-cases single-byte text by a
 * fixed ranking. The ranking is built once, on first use, into tables that comparison and
 * upper-casing then only read. Building it gives each byte value one rank and throws if a value
 * would be placed twice.
 */
#include "platform/Locale.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace sfs {

namespace {

struct TByteTables {
  std::array<uint8_t, 256> Order{};  // byte values in rank order
  std::array<uint8_t, 256> Rank{};   // rank of each byte value
  std::array<uint8_t, 256> Upper{};  // upper-case form of each byte value
};

TByteTables BuildTables() {
  TByteTables T;
  std::array<bool, 256> Placed{};
  size_t Next = 0;
  // Gives the byte the next free rank. Placed also tells the final sweep which values are still
  // left.
  auto Place = [&](uint8_t C) {
    if (Placed[C]) throw std::logic_error("byte placed twice in the locale order");
    Placed[C] = true;
    T.Order[Next++] = C;
  };
  // Start from identity, so bytes without an upper-case form map to themselves.
  for (int C = 0; C < 256; ++C) T.Upper[C] = static_cast<uint8_t>(C);

  // Call order is rank order: zero gets 0, blank 1, the control characters 2 to 32 and 0x21 to
  // 0x40 get 33 to 64, so 'a' starts the letters at 65 and 'A' follows at 66.
  Place(0x00);
  Place(0x20);
  for (int C = 0x01; C <= 0x1F; ++C) Place(static_cast<uint8_t>(C));
  for (int C = 0x21; C <= 0x40; ++C) Place(static_cast<uint8_t>(C));

  // Accented forms per letter as (lower, upper) pairs; upper 0 = none.
  struct TPair {
    uint8_t Lower, Upper;
  };
  // The sequence inside each list decides the ranks, so reordering pairs changes how strings sort.
  auto Accents = [](char Letter) -> std::vector<TPair> {
    switch (Letter) {
      case 'a': return {{0xE0, 0xC0}, {0xE1, 0xC1}, {0xE2, 0xC2}, {0xE3, 0xC3}, {0xE4, 0xC4}, {0xE5, 0xC5}, {0xE6, 0xC6}};
      case 'c': return {{0xE7, 0xC7}};
      case 'd': return {{0xF0, 0xD0}};
      case 'e': return {{0xE8, 0xC8}, {0xE9, 0xC9}, {0xEA, 0xCA}, {0xEB, 0xCB}};
      case 'f': return {{0x83, 0}};
      case 'i': return {{0xEC, 0xCC}, {0xED, 0xCD}, {0xEE, 0xCE}, {0xEF, 0xCF}};
      case 'n': return {{0xF1, 0xD1}};
      case 'o': return {{0xF2, 0xD2}, {0xF3, 0xD3}, {0xF4, 0xD4}, {0xF5, 0xD5}, {0xF6, 0xD6}, {0xF8, 0xD8}, {0x9C, 0x8C}};
      case 's': return {{0x9A, 0x8A}, {0xDF, 0}};
      case 't': return {{0xFE, 0xDE}};
      case 'u': return {{0xF9, 0xD9}, {0xFA, 0xDA}, {0xFB, 0xDB}, {0xFC, 0xDC}};
      case 'y': return {{0xFD, 0xDD}, {0xFF, 0x9F}};
      case 'z': return {{0x9E, 0x8E}};
      default: return {};
    }
  };
  auto PlacePair = [&](TPair P) {
    Place(P.Lower);
    if (P.Upper != 0) {
      Place(P.Upper);
      T.Upper[P.Lower] = P.Upper;
    }
  };
  for (char Letter = 'a'; Letter <= 'z'; ++Letter) {
    PlacePair({static_cast<uint8_t>(Letter), static_cast<uint8_t>(Letter - 'a' + 'A')});
    for (TPair P : Accents(Letter)) PlacePair(P);
  }
  // Picks up what no earlier step placed, such as '[' (0x5B), which therefore sorts after the
  // letters.
  for (int C = 0; C < 256; ++C)
    if (!Placed[C]) Place(static_cast<uint8_t>(C));
  if (Next != 256) throw std::logic_error("locale order is not a permutation");
  // Rank is the inverse of Order, so a comparison needs one lookup per byte instead of a search.
  for (size_t R = 0; R < 256; ++R) T.Rank[T.Order[R]] = static_cast<uint8_t>(R);
  return T;
}

// The local static is initialized once even when several threads make the first call together.
const TByteTables& Tables() {
  static const TByteTables T = BuildTables();
  return T;
}

}  // namespace

std::string UserLocaleName() {
  for (const char* Name : {"LC_ALL", "LC_COLLATE", "LANG"}) {
    const char* Value = std::getenv(Name);
    if (Value != nullptr && *Value != '\0') return Value;
  }
  return "C";
}

int32_t LocaleIdFromName(std::string_view Name) {
  if (Name.size() >= 2 && Name[0] == 't' && Name[1] == 'r') {
    if (Name.size() == 2) return kLocaleTurkish;
    // The language code must end here: "tr_TR.UTF-8" matches, while a longer code such as "tru"
    // does not.
    const char After = Name[2];
    if (After == '_' || After == '.' || After == '@' || After == '-') return kLocaleTurkish;
  }
  return kLocaleInvariant;
}

int32_t TByteOrderLocale::CompareStrings(std::string_view A, std::string_view B, bool IgnoreCase) const {
  const TByteTables& T = Tables();
  const size_t N = std::min(A.size(), B.size());
  for (size_t I = 0; I < N; ++I) {
    uint8_t X = static_cast<uint8_t>(A[I]);
    uint8_t Y = static_cast<uint8_t>(B[I]);
    if (IgnoreCase) {
      X = T.Upper[X];
      Y = T.Upper[Y];
    }
    // Ranks are unique, so differing bytes never tie: "a" sorts before "A" (65 against 66) unless
    // case is ignored.
    if (X != Y) return T.Rank[X] < T.Rank[Y] ? -1 : 1;
  }
  if (A.size() == B.size()) return 0;
  return A.size() < B.size() ? -1 : 1;
}

uint8_t TByteOrderLocale::UpperChar(uint8_t C) const { return Tables().Upper[C]; }

const std::array<uint8_t, 256>& TByteOrderLocale::Order() { return Tables().Order; }

}  // namespace sfs
