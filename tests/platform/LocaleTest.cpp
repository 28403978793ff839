/*
 * Tests the choice of a locale from the environment, the mapping of its name to an identifier, and
 * the byte order used to compare strings. The environment tests change process-wide variables, so
 * a guard object saves and restores them. The order tests look at the table through Rank, which
 * gives a byte's position, and then check comparisons built on that order.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/Locale.h"
#include "support/Environment.h"

namespace sfs {
namespace {

// Saves the three variables on construction and puts them back on destruction, also when an
// assertion leaves the test early.
class TEnvironment {
 public:
  // The values are copied into strings because a pointer from getenv may go stale once the
  // environment changes.
  TEnvironment() {
    for (size_t I = 0; I < 3; ++I)
      if (const char* V = std::getenv(kNames[I])) FOld[I] = V;
  }
  // A variable that was not set is cleared again, not set to an empty text.
  ~TEnvironment() {
    for (size_t I = 0; I < 3; ++I) {
      if (FOld[I])
        SetEnvironment(kNames[I], FOld[I]->c_str());
      else
        ClearEnvironment(kNames[I]);
    }
  }
  // A null argument removes the variable, while "" sets it to an empty value; the tests need both.
  void Set(const char* AllValue, const char* CollateValue, const char* LangValue) {
    const char* Values[3] = {AllValue, CollateValue, LangValue};
    for (size_t I = 0; I < 3; ++I) {
      if (Values[I])
        SetEnvironment(kNames[I], Values[I]);
      else
        ClearEnvironment(kNames[I]);
    }
  }

 private:
  // Listed from highest to lowest priority, matching the argument order of Set.
  static constexpr const char* kNames[3] = {"LC_ALL", "LC_COLLATE", "LANG"};
  std::optional<std::string> FOld[3];
};

TEST(Locale, UserLocaleNameFirstSetWins) {
  TEnvironment Env;
  Env.Set("tr_TR.UTF-8", "de_DE", "en_US");
  EXPECT_EQ(UserLocaleName(), "tr_TR.UTF-8");
  Env.Set(nullptr, "de_DE", "tr_TR");
  EXPECT_EQ(UserLocaleName(), "de_DE");
  Env.Set("", "", "tr_TR");  // empty counts as not set
  EXPECT_EQ(UserLocaleName(), "tr_TR");
  Env.Set(nullptr, nullptr, nullptr);
  EXPECT_EQ(UserLocaleName(), "C");
}

TEST(Locale, TurkishNamesAreIdentifier1055) {
  // A language counts only when the name ends there or a separator follows, so "trk" is not
  // Turkish although it begins with "tr".
  for (const char* Name : {"tr", "tr_TR", "tr_TR.UTF-8", "tr_TR.ISO-8859-9", "tr.UTF-8", "tr@euro", "tr-TR"})
    EXPECT_EQ(LocaleIdFromName(Name), kLocaleTurkish) << Name;
  for (const char* Name : {"C", "POSIX", "C.UTF-8", "en_US.UTF-8", "de_DE", "trk", "t", "", "az_TR"})
    EXPECT_EQ(LocaleIdFromName(Name), kLocaleInvariant) << Name;
}

// Inverts the order table by linear search; -1 would mean the byte is missing.
int Rank(uint8_t C) {
  const auto& Order = TByteOrderLocale::Order();
  for (int R = 0; R < 256; ++R)
    if (Order[R] == C) return R;
  return -1;
}

TEST(Locale, OwnOrderIsAPermutationWithDocumentedShape) {
  std::array<int, 256> Count{};
  for (uint8_t C : TByteOrderLocale::Order()) ++Count[C];
  // Fatal on purpose: with a duplicate or missing byte the ranks compared below would mean
  // nothing.
  for (int C = 0; C < 256; ++C) ASSERT_EQ(Count[C], 1) << C;

  EXPECT_EQ(Rank(0x00), 0);
  EXPECT_EQ(Rank(' '), 1);
  EXPECT_LT(Rank(0x1F), Rank('!'));
  EXPECT_LT(Rank('9'), Rank('@'));
  EXPECT_LT(Rank('@'), Rank('a'));
  TByteOrderLocale L(kLocaleInvariant);
  for (int C = 'a'; C <= 'z'; ++C) {
    // Case pairs are neighbours, giving a A b B, whereas plain byte values would put all capitals
    // before the small letters.
    EXPECT_EQ(Rank(static_cast<uint8_t>(C)) + 1, Rank(static_cast<uint8_t>(C - 32))) << char(C);
    EXPECT_EQ(L.UpperChar(static_cast<uint8_t>(C)), C - 32);
    if (C < 'z') {
      EXPECT_LT(Rank(static_cast<uint8_t>(C - 32)), Rank(static_cast<uint8_t>(C + 1)));
    }
  }
  // Accented letters follow their base letter, lower directly before upper.
  const uint8_t EAcute = 0xE9, EAcuteUpper = 0xC9, CCedilla = 0xE7, YDiaeresis = 0xFF;
  EXPECT_LT(Rank('E'), Rank(EAcute));
  EXPECT_EQ(Rank(EAcute) + 1, Rank(EAcuteUpper));
  EXPECT_LT(Rank(EAcuteUpper), Rank('f'));
  EXPECT_LT(Rank('C'), Rank(CCedilla));
  EXPECT_LT(Rank(CCedilla), Rank('d'));
  EXPECT_EQ(L.UpperChar(EAcute), EAcuteUpper);
  // Here subtracting 32 would be wrong: 0xFF - 0x20 is 0xDF, the sharp s, so this pair needs its
  // own entry.
  EXPECT_EQ(L.UpperChar(YDiaeresis), 0x9F);
  EXPECT_EQ(L.UpperChar(0xDF), 0xDF);  // sharp s has no upper-case form
  EXPECT_EQ(L.UpperChar('['), '[');
  EXPECT_GT(Rank('['), Rank(0x8E));  // symbols after the last letter
  // Every upper-cased character is its own upper case.
  for (int C = 0; C < 256; ++C) EXPECT_EQ(L.UpperChar(L.UpperChar(static_cast<uint8_t>(C))), L.UpperChar(static_cast<uint8_t>(C)));
}

TEST(Locale, OwnOrderStringComparison) {
  TByteOrderLocale L(kLocaleInvariant);
  // The last argument ignores case; without it the small letter sorts first because its rank is
  // one lower.
  EXPECT_LT(L.CompareStrings("a", "A", false), 0);
  EXPECT_EQ(L.CompareStrings("abc", "ABC", true), 0);
  EXPECT_LT(L.CompareStrings("ab", "abc", true), 0);
  EXPECT_GT(L.CompareStrings("b", "Abc", true), 0);
  EXPECT_LT(L.CompareStrings("", "a", false), 0);
  EXPECT_EQ(L.CompareStrings("", "", false), 0);
  EXPECT_LT(L.CompareStrings("a b", "ab", true), 0);  // blank right after the zero byte
}

}  // namespace
}  // namespace sfs
