#include <gtest/gtest.h>

#include <random>

#include <array>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/Locale.h"
#include "sfs/engine/NameCompare.h"

namespace sfs {
namespace {

int Sign(int32_t V) { return V < 0 ? -1 : (V > 0 ? 1 : 0); }

class TNameCompareTest : public ::testing::Test {
 protected:
  void TearDown() override { InitNameCompareFromEnvironment(); }
};

TEST_F(TNameCompareTest, TurkishTablesAsBuiltIn) {
  InitNameCompare(kLocaleTurkish);
  const TNameCompareTables& T = NameCompareTables();
  EXPECT_EQ(T.FLocaleId, 1055);
  ASSERT_TRUE(T.FRankedCompare);
  EXPECT_EQ(T.FSortRank[0x00], 0);
  EXPECT_EQ(T.FSortRank[0x20], 1);
  EXPECT_EQ(T.FSortRank[0x40], 64);
  EXPECT_EQ(T.FSortRank[0x61], 65);
  EXPECT_EQ(T.FSortRank[0xFD], 107);  // dotless i
  EXPECT_EQ(T.FSortRank[0x69], 117);
  EXPECT_EQ(T.FSortRank[0xDD], 118);
  EXPECT_EQ(T.FSortRank[0x7A], 175);
  EXPECT_EQ(T.FSortRank[0x9E], 255);
  // Upper-case ranks: a -> A, i -> dotted capital I, dotless i -> I, sharp s stays.
  EXPECT_EQ(T.FUpperRank[65], T.FSortRank[0x41]);
  EXPECT_EQ(T.FUpperRank[117], 118);
  EXPECT_EQ(T.FUpperRank[107], T.FSortRank[0x49]);
  EXPECT_EQ(T.FUpperRank[T.FSortRank[0xDF]], T.FSortRank[0xDF]);
  EXPECT_EQ(T.FUpperRank[T.FSortRank[0xFE]], T.FSortRank[0xDE]);
  for (uint8_t C : {0xF7, 0xF8, 0xFF}) EXPECT_EQ(TurkishUpper(C), C);
  EXPECT_EQ(TurkishUpper(0xF9), 0xD9);
  EXPECT_EQ(TurkishUpper(0xE7), 0xC7);
}

TEST_F(TNameCompareTest, TurkishOrder) {
  InitNameCompare(kLocaleTurkish);
  struct TCase {
    std::string A, B;
    int Expected;  // sign of CompareNames(A, B)
  };
  const TCase Cases[] = {
      {"file", "F\xDDLE", 0},     // i and dotted capital I are one letter
      {"file", "FILE", 1},        // i and I are not
      {"FILE", "file", -1},
      {"\xFD", "I", 0},           // dotless i and I
      {"i", "\xDD", 0},
      {"\xFD", "i", -1},          // dotless i sorts before i
      {"C", "\xE7", -1},          // c cedilla after C ...
      {"\xE7", "d", -1},          // ... and before d
      {"\xE7", "\xC7", 0},
      {"a", "a b", -1},           // blank after the first letter sorts after
      {"a b", "ab", -1},          // ... but before any letter
      {"", "a", -1},
      {"", "", 0},
      {"Readme.TXT", "readme.txt", 0},
      {"z", "\xFE", 1},           // s cedilla belongs to s
      {"abc", "abd", -1},
  };
  for (const TCase& C : Cases) {
    EXPECT_EQ(Sign(CompareNames(C.A, C.B)), C.Expected) << '"' << C.A << "\" vs \"" << C.B << '"';
    EXPECT_EQ(Sign(CompareNames(C.B, C.A)), -C.Expected) << '"' << C.B << "\" vs \"" << C.A << '"';
  }
}

TEST_F(TNameCompareTest, OwnOrderForOtherLocales) {
  InitNameCompare(kLocaleInvariant);
  const TNameCompareTables& T = NameCompareTables();
  ASSERT_TRUE(T.FRankedCompare);
  EXPECT_EQ(T.FSortRank[0], 0);
  struct TCase {
    std::string A, B;
    int Expected;
  };
  const TCase Cases[] = {
      {"Readme.TXT", "README.txt", 0},
      {"file", "FILE", 0},            // no dotted/dotless distinction here
      {"e", "\xE9", -1},              // e before e acute ...
      {"\xC9", "f", -1},              // ... before f
      {"\xE9t\xE9", "\xC9T\xC9", 0},
      {"9", "a", -1},
      {"a", "[", -1},                 // symbols after the letters
      {"", "\x01", -1},
      {"a", "a b", -1},
      {"a b", "ab", -1},
      {"\xDF", "SS", 1},              // sharp s is its own letter, after s
      {"abc", std::string("abc\0zzz", 7), 0},  // a zero byte ends a name
  };
  for (const TCase& C : Cases) {
    EXPECT_EQ(Sign(CompareNames(C.A, C.B)), C.Expected) << '"' << C.A << "\" vs \"" << C.B << '"';
    EXPECT_EQ(Sign(CompareNames(C.B, C.A)), -C.Expected) << '"' << C.B << "\" vs \"" << C.A << '"';
  }
  for (const char* Name : {"", "x", "Mixed Case.dat"}) EXPECT_EQ(CompareNames(Name, Name), 0);
}

TEST_F(TNameCompareTest, DefaultComesFromTheEnvironment) {
  const char* Names[3] = {"LC_ALL", "LC_COLLATE", "LANG"};
  std::optional<std::string> Old[3];
  for (int I = 0; I < 3; ++I)
    if (const char* V = std::getenv(Names[I])) Old[I] = V;
  unsetenv("LC_ALL");
  unsetenv("LC_COLLATE");
  setenv("LANG", "tr_TR.UTF-8", 1);
  InitNameCompareFromEnvironment();
  EXPECT_EQ(NameCompareTables().FLocaleId, kLocaleTurkish);
  EXPECT_NE(CompareNames("file", "FILE"), 0);
  setenv("LC_COLLATE", "de_DE.UTF-8", 1);
  InitNameCompareFromEnvironment();
  EXPECT_EQ(NameCompareTables().FLocaleId, kLocaleInvariant);
  EXPECT_EQ(CompareNames("file", "FILE"), 0);
  for (int I = 0; I < 3; ++I) {
    if (Old[I])
      setenv(Names[I], Old[I]->c_str(), 1);
    else
      unsetenv(Names[I]);
  }
}

// A locale whose single-character order cannot tell x from y.
class TFakeLocale final : public TLocaleService {
 public:
  int32_t LocaleId() const override { return 9999; }
  int32_t CompareStrings(std::string_view A, std::string_view B, bool IgnoreCase) const override {
    if (IgnoreCase) FWholeCalls.push_back(std::string(A) + "|" + std::string(B));
    return FBase.CompareStrings(Fold(A), Fold(B), IgnoreCase);
  }
  uint8_t UpperChar(uint8_t C) const override { return FBase.UpperChar(C); }
  mutable std::vector<std::string> FWholeCalls;

 private:
  static std::string Fold(std::string_view S) {
    std::string R(S);
    for (char& C : R)
      if (C == 'y') C = 'x';
    return R;
  }
  TByteOrderLocale FBase{kLocaleInvariant};
};

TEST_F(TNameCompareTest, EqualCharactersFallBackToWholeStringComparison) {
  TFakeLocale Fake;
  InitNameCompare(Fake);
  ASSERT_FALSE(NameCompareTables().FRankedCompare);
  EXPECT_EQ(NameCompareTables().FLocaleId, 9999);
  EXPECT_TRUE(Fake.FWholeCalls.empty());  // table building compares case-sensitively
  EXPECT_EQ(CompareNames("Xa", "ya"), 0);
  EXPECT_EQ(Sign(CompareNames("a", "B")), -1);
  EXPECT_EQ(Sign(CompareNames(std::string("b\0c", 3), "a")), 1);
  EXPECT_EQ(Fake.FWholeCalls, (std::vector<std::string>{"Xa|ya", "a|B", "b|a"}));
  InitNameCompare(kLocaleInvariant);  // before Fake goes away
}

// Sort keys must order names exactly as CompareNames does: the directory's
// bulk index build sorts by them.
TEST_F(TNameCompareTest, SortKeysOrderAsCompareNames) {
  std::mt19937 Rng(7);
  // Short names over a few letters of both cases, accented and Turkish
  // letters, so that ties and case-only differences are common.
  const std::string Alphabet = std::string("aAbBiI.-_0\xE4\xC4\xFD\xDD\x49\x69\xE7\xC7") + '\xFF';
  std::vector<std::string> Names;
  for (int I = 0; I < 400; ++I) {
    std::string N(Rng() % 5 + 1, ' ');
    for (char& C : N) C = Alphabet[Rng() % Alphabet.size()];
    Names.push_back(N);
  }
  Names.push_back(std::string("ab\0zz", 5));  // a zero byte ends a name
  for (const int32_t Locale : {kLocaleInvariant, kLocaleTurkish}) {
    SCOPED_TRACE(Locale);
    InitNameCompare(Locale);
    std::vector<std::string> Keys(Names.size());
    for (size_t I = 0; I < Names.size(); ++I) ASSERT_TRUE(NameSortKey(Names[I], Keys[I]));
    for (size_t I = 0; I < Names.size(); ++I)
      for (size_t J = 0; J < Names.size(); ++J)
        ASSERT_EQ(Sign(Keys[I].compare(Keys[J])), Sign(CompareNames(Names[I], Names[J])))
            << "\"" << Names[I] << "\" vs \"" << Names[J] << "\"";
  }
}

TEST_F(TNameCompareTest, NoSortKeysWithoutRanks) {
  TFakeLocale Fake;
  InitNameCompare(Fake);
  std::string Key = "unchanged";
  EXPECT_FALSE(NameSortKey("abc", Key));
  EXPECT_EQ(Key, "unchanged");
  InitNameCompare(kLocaleInvariant);  // before Fake goes away
}

}  // namespace
}  // namespace sfs
