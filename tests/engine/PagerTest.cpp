// The pager: the journal's stored bytes, commit and rollback on the host
// files, recovery of a journal left behind, locks between writers, and that
// a transaction leaves exactly the bytes that writing through would.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/LittleEndian.h"
#include "sfs/SingleFileSystem.h"
#include "sfs/engine/PageFileManager.h"
#include "sfs/engine/Pager.h"
#include "support/FaultyFile.h"
#include "support/TempDir.h"

namespace sfs {
namespace {

namespace fs = std::filesystem;

constexpr int32_t kPage = 4096;

class PagerTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& Name = "c.sfs") const { return Dir.Path() + "/" + Name; }

  // A container of Pages pages, page n filled with the byte n.
  std::unique_ptr<TPageFileManager> MakeContainer(int32_t Pages, int64_t PartSize = -1,
                                                  TPagerSettings Settings = {}) {
    auto M = std::make_unique<TPageFileManager>(Path(), kModeCreate, "", "", "", 0, kPage, 8, PartSize,
                                                DefaultPartFile, nullptr, Settings);
    EXPECT_TRUE(M->AddPages(Pages - 1));
    for (int32_t N = 1; N < Pages; ++N) WriteFilled(*M, N, static_cast<uint8_t>(N));
    return M;
  }

  static void WriteFilled(TPageFileManager& M, int32_t PageNo, uint8_t Byte) {
    TPageRecord Page;
    M.InitPage(Page);
    Page.PageType = kPageTypeUserData;
    std::memset(Page.pData, Byte, static_cast<size_t>(M.PageDataSize()));
    ASSERT_TRUE(M.WritePage(Page, PageNo, -1));
  }

  static uint8_t FirstDataByte(TPageFileManager& M, int32_t PageNo) {
    TPageRecord Page;
    M.InitPage(Page);
    EXPECT_TRUE(M.ReadPage(Page, PageNo, -1));
    return Page.pData[0];
  }

  TTempDir Dir;
};

TEST_F(PagerTest, JournalHoldsTheStoredBytesUntilTheCommit) {
  auto M = MakeContainer(4);
  const std::vector<uint8_t> Before = ReadFileBytes(Path());
  TPager& P = M->Pager();
  P.Begin();
  WriteFilled(*M, 2, 0xEE);
  // Nothing reaches the container before the commit; the journal has page 2
  // as stored, under a name of its own until it is first synced.
  EXPECT_EQ(ReadFileBytes(Path()), Before);
  EXPECT_FALSE(fs::exists(Path() + kJournalSuffix));
  const std::vector<uint8_t> J = ReadFileBytes(Path() + kJournalSuffix + kNewSuffix);
  ASSERT_GE(J.size(), 640u);
  EXPECT_EQ(std::string(J.begin(), J.begin() + 8), std::string("SFSJRNL\x02", 8));
  EXPECT_EQ(GetLE32(&J[12]), static_cast<uint32_t>(kPage));
  EXPECT_EQ(GetLE64(&J[16]), Before.size() - 280);  // logical size at the start
  EXPECT_EQ(GetLE32(&J[36]), 0u) << "no record synced yet";
  EXPECT_TRUE(std::equal(J.begin() + 68, J.begin() + 68 + 256, Before.begin() + 280)) << "container header";
  // The last record: type 1, page 2, 4096 bytes exactly as stored, then a checksum.
  const size_t Record = J.size() - (1 + 8 + kPage + 4);
  EXPECT_EQ(J[Record], 1);
  EXPECT_EQ(GetLE32(&J[Record + 1]), 2u);
  EXPECT_EQ(GetLE32(&J[Record + 5]), static_cast<uint32_t>(kPage));
  EXPECT_TRUE(std::equal(J.begin() + static_cast<long>(Record) + 9, J.begin() + static_cast<long>(Record) + 9 + kPage,
                         Before.begin() + 280 + 2 * kPage));
  ASSERT_TRUE(P.Commit());
  EXPECT_FALSE(fs::exists(Path() + kJournalSuffix));
  EXPECT_EQ(FirstDataByte(*M, 2), 0xEE);
  EXPECT_EQ(ReadFileBytes(Path())[280 + 2 * kPage + 32], 0xEE);
}

TEST_F(PagerTest, RollbackRestoresWhatWasWrittenBackAndCutsWhatGrew) {
  // Parts of 5 pages: growing makes new part files, which a rollback removes.
  TPagerSettings Small;
  Small.CacheBytes = 8 * kPage;
  auto M = MakeContainer(6, 280 + 5 * kPage, Small);
  M->FlushAll();
  std::vector<std::vector<uint8_t>> Before;
  for (const auto& E : fs::directory_iterator(Dir.Path())) Before.push_back(ReadFileBytes(E.path()));
  const size_t FilesBefore = Before.size();
  TPager& P = M->Pager();
  P.Begin();
  ASSERT_TRUE(M->AddPages(24));
  for (int32_t N = 1; N < 30; ++N) WriteFilled(*M, N, 0xA0);
  EXPECT_GT(P.Stats().Writes, 0);
  ASSERT_TRUE(P.Rollback());
  ASSERT_TRUE(M->LoadHeader());
  size_t Files = 0;
  for (const auto& E : fs::directory_iterator(Dir.Path())) {
    ++Files;
    (void)E;
  }
  EXPECT_EQ(Files, FilesBefore) << "part files made by the transaction are gone";
  for (int32_t N = 1; N < 6; ++N) EXPECT_EQ(FirstDataByte(*M, N), N);
  std::vector<std::vector<uint8_t>> After;
  for (const auto& E : fs::directory_iterator(Dir.Path())) After.push_back(ReadFileBytes(E.path()));
  EXPECT_EQ(After, Before);
}

TEST_F(PagerTest, AJournalLeftByACrashIsRolledBackBeforeAnythingIsRead) {
  TPagerSettings Small;
  Small.CacheBytes = 8 * kPage;
  {
    auto M = MakeContainer(20, -1, Small);
  }
  const std::vector<uint8_t> Before = ReadFileBytes(Path());
  {
    auto M = std::make_unique<TPageFileManager>(Path(), kModeReadWrite, "", "", "", 0, kPage, 8, -1,
                                                DefaultPartFile, nullptr, Small);
    M->Pager().Begin();
    ASSERT_TRUE(M->AddPages(8));
    for (int32_t N = 1; N < 28; ++N) WriteFilled(*M, N, 0x5A);
    // The state a crash would leave: pages written back, the journal beside them.
    fs::copy_file(Path(), Path("crash.sfs"));
    fs::copy_file(Path() + kJournalSuffix, Path("crash.sfs") + kJournalSuffix);
    M->Pager().Rollback();
  }
  ASSERT_NE(ReadFileBytes(Path("crash.sfs")), Before);
  EXPECT_TRUE(TSingleFileSystem::NeedsRecovery(Path("crash.sfs")));
  // A reader may not roll back; it refuses with a clear text and changes nothing.
  try {
    TPageFileManager Reader(Path("crash.sfs"), kModeReadOnly, "", "", "", 0);
    FAIL() << "a read-only open of a container with a hot journal";
  } catch (const Exception& E) {
    EXPECT_STREQ(E.what(), kHotJournalText);
  }
  EXPECT_TRUE(fs::exists(Path("crash.sfs") + kJournalSuffix));
  { TPageFileManager Writer(Path("crash.sfs"), kModeReadWrite, "", "", "", 0); }
  EXPECT_FALSE(fs::exists(Path("crash.sfs") + kJournalSuffix));
  EXPECT_EQ(ReadFileBytes(Path("crash.sfs")), Before);
}

// A journal that does not read, or that is not this container's, cannot be
// told from one that matters: it is kept, every open refuses, and only a
// deliberate discard sets it aside.
TEST_F(PagerTest, DamagedOrForeignJournalsAreKeptAndRefused) {
  TPagerSettings Small;
  Small.CacheBytes = 8 * kPage;
  { auto M = MakeContainer(20, -1, Small); }
  {
    TPageFileManager M(Path(), kModeReadWrite, "", "", "", 0, kPage, 8, -1, DefaultPartFile, nullptr, Small);
    M.Pager().Begin();
    for (int32_t N = 1; N < 20; ++N) WriteFilled(M, N, 0x11);
    fs::copy_file(Path(), Path("crash.sfs"));
    fs::copy_file(Path() + kJournalSuffix, Path("journal"));
    M.Pager().Rollback();
  }
  const std::vector<uint8_t> Crashed = ReadFileBytes(Path("crash.sfs"));
  const std::vector<uint8_t> Journal = ReadFileBytes(Path("journal"));
  struct TCase {
    const char* Name;
    std::function<void(std::vector<uint8_t>&)> Damage;  // null: another container's journal
  };
  const TCase Cases[] = {
      {"a bit of the header", [](std::vector<uint8_t>& J) { J[20] ^= 0x40; }},
      {"a bit of a synced record", [](std::vector<uint8_t>& J) { J[J.size() / 2] ^= 0x01; }},
      {"cut inside the synced records", [](std::vector<uint8_t>& J) { J.resize(J.size() / 2); }},
      {"empty", [](std::vector<uint8_t>& J) { J.clear(); }},
      {"older layout", [](std::vector<uint8_t>& J) { J[7] = 1; }},
      {"another container's", nullptr},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    std::vector<uint8_t> J = Journal;
    const std::string Target = C.Damage ? Path("crash.sfs") : Path("other.sfs");
    if (C.Damage) {
      C.Damage(J);
      WriteFileBytes(Target, Crashed);
    } else {
      TPageFileManager Other(Target, kModeCreate, "", "", "", 0);
      ASSERT_TRUE(Other.AddPages(20));
    }
    const std::vector<uint8_t> Was = ReadFileBytes(Target);
    WriteFileBytes(Target + kJournalSuffix, J);
    EXPECT_TRUE(TSingleFileSystem::NeedsRecovery(Target));
    for (uint16_t Mode : {kModeReadOnly, kModeReadWrite}) {
      try {
        TPageFileManager Opened(Target, Mode, "", "", "", 0);
        ADD_FAILURE() << "opened in mode " << Mode;
      } catch (const Exception& E) {
        EXPECT_STREQ(E.what(), C.Damage && J.size() > 8 && J[7] == 1 ? kJournalOldText : kJournalDamagedText);
      }
    }
    EXPECT_EQ(ReadFileBytes(Target), Was);
    EXPECT_EQ(ReadFileBytes(Target + kJournalSuffix), J) << "the journal is kept as it was";
    // Set aside on purpose, it is kept under another name and the container opens as it stands.
    EXPECT_EQ(TSingleFileSystem::DiscardJournal(Target), Target + kJournalSuffix + kDiscardedSuffix);
    EXPECT_EQ(ReadFileBytes(Target + kJournalSuffix + kDiscardedSuffix), J);
    EXPECT_FALSE(fs::exists(Target + kJournalSuffix));
    { TPageFileManager Writer(Target, kModeReadWrite, "", "", "", 0); }
    EXPECT_EQ(ReadFileBytes(Target), Was);
    fs::remove(Target + kJournalSuffix + kDiscardedSuffix);
  }
}

// A disk that fails every transfer from some point on: the change fails, and
// when its rollback cannot finish, the journal stays through every later
// transaction of the broken pager until a sound open applies it.
TEST_F(PagerTest, ABrokenPagerTakesNoChangeAndKeepsItsJournal) {
  TPagerSettings Small;
  Small.CacheBytes = 8 * kPage;
  { auto M = MakeContainer(20, -1, Small); }
  const std::vector<uint8_t> Before = ReadFileBytes(Path());
  int Kept = 0;
  for (int FailAfter = 1; FailAfter < 60; ++FailAfter) {
    SCOPED_TRACE(FailAfter);
    WriteFileBytes(Path(), Before);
    auto Plan = std::make_shared<TFaultPlan>();
    auto Held = std::make_unique<TPageFileManager>(Path(), kModeReadWrite, "", "", "", 0, kPage, 8, -1,
                                                   FaultyPartFactory(Plan), nullptr, Small);
    TPageFileManager& M = *Held;
    Plan->Calls = 0;
    Plan->FailAfter = FailAfter;
    Plan->Persistent = true;
    TPager& P = M.Pager();
    P.Begin();
    TPageRecord Page;
    M.InitPage(Page);
    Page.PageType = kPageTypeUserData;
    std::memset(Page.pData, 0x22, static_cast<size_t>(M.PageDataSize()));
    for (int32_t N = 1; N < 20; ++N) M.WritePage(Page, N, -1);  // fails once the disk does
    const bool Committed = P.Commit();
    if (Committed) {
      EXPECT_EQ(Plan->Faults, 0);
      break;
    }
    if (!fs::exists(Path() + kJournalSuffix)) continue;
    ++Kept;
    EXPECT_TRUE(P.Broken());
    P.Begin();
    EXPECT_EQ(P.Fault(), TPagerFault::Broken);
    EXPECT_EQ(M.Pager().Write(kPage, Before.data(), 16), 0);
    P.Rollback();
    EXPECT_EQ(P.Fault(), TPagerFault::Broken);
    EXPECT_TRUE(fs::exists(Path() + kJournalSuffix)) << "a later transaction removed the journal";
    Held.reset();
    EXPECT_TRUE(fs::exists(Path() + kJournalSuffix));
    { TPageFileManager Sound(Path(), kModeReadWrite, "", "", "", 0); }
    EXPECT_FALSE(fs::exists(Path() + kJournalSuffix));
    EXPECT_EQ(ReadFileBytes(Path()), Before);
  }
  EXPECT_GT(Kept, 0) << "no fault point left the journal behind";
}

// A journal name that is a pipe, a folder or a link: refused at once (never
// waited on), kept, and no open writes the container.
TEST_F(PagerTest, AJournalThatIsNoRegularFileIsRefusedWithoutWaiting) {
  { auto M = MakeContainer(4); }
  const std::vector<uint8_t> Before = ReadFileBytes(Path());
  const std::string J = Path() + kJournalSuffix;
  const std::vector<uint8_t> Elsewhere{1, 2, 3};
  WriteFileBytes(Path("elsewhere"), Elsewhere);
  const std::vector<std::function<void()>> Makers = {
      [&] { ASSERT_EQ(::mkfifo(J.c_str(), 0644), 0); },
      [&] { fs::create_directory(J); },
      [&] { fs::create_symlink(Path("elsewhere"), J); },
      [&] { fs::create_symlink(Path("nowhere"), J); },
  };
  for (size_t I = 0; I < Makers.size(); ++I) {
    SCOPED_TRACE(I);
    Makers[I]();
    EXPECT_TRUE(TSingleFileSystem::NeedsRecovery(Path()));
    for (uint16_t Mode : {kModeReadOnly, kModeReadWrite}) {
      try {
        TPageFileManager Opened(Path(), Mode, "", "", "", 0);
        ADD_FAILURE() << "opened in mode " << Mode;
      } catch (const Exception& E) {
        EXPECT_STREQ(E.what(), kJournalDamagedText);
      }
    }
    EXPECT_EQ(ReadFileBytes(Path()), Before);
    EXPECT_EQ(ReadFileBytes(Path("elsewhere")), Elsewhere);
    const std::string Copy = TSingleFileSystem::DiscardJournal(Path());
    EXPECT_FALSE(fs::exists(fs::symlink_status(J)));
    fs::remove_all(Copy);
  }
}

// A journal edited to name other files, with its checksums made good again
// (docs/format.md, section 12): only the archive's own parts are touched,
// and nothing is cut or written unless every one of them checks.
TEST_F(PagerTest, AForgedJournalTouchesNoFileButTheArchivesOwnParts) {
  auto Fnv = [](uint32_t Nonce, const uint8_t* P, size_t N) {
    uint32_t H = 2166136261u ^ Nonce;
    for (size_t I = 0; I < N; ++I) H = (H ^ P[I]) * 16777619u;
    return H;
  };
  constexpr size_t kParts = 604;
  auto HeaderEnd = [](const std::vector<uint8_t>& J) {
    size_t At = kParts;
    for (uint32_t I = 0; I < GetLE32(&J[32]); ++I) At += 10 + GetLE16(&J[At + 8]);
    return At;
  };
  // Re-signs the header and points both slots at Records records ending at the file's end.
  auto Resign = [&](std::vector<uint8_t>& J, uint32_t Records) {
    const uint32_t Nonce = GetLE32(&J[8]);
    const size_t End = HeaderEnd(J);
    std::vector<uint8_t> H(J.begin(), J.begin() + static_cast<long>(End));
    if (H.size() < 68) {
      ADD_FAILURE() << "the journal's header is too short";
      return;
    }
    std::fill(H.begin() + 36, H.begin() + 68, 0);
    PutLE32(&J[End], Fnv(Nonce, H.data(), H.size()));
    for (size_t Slot : {size_t{36}, size_t{52}}) {
      PutLE32(&J[Slot], Records);
      PutLE64(&J[Slot + 4], J.size());
      PutLE32(&J[Slot + 12], Fnv(Nonce, &J[Slot], 12));
    }
  };
  auto Records = [](const std::vector<uint8_t>& J) { return std::max(GetLE32(&J[36]), GetLE32(&J[52])); };

  TPagerSettings Small;
  Small.CacheBytes = 8 * kPage;
  { auto M = MakeContainer(20, -1, Small); }
  std::vector<uint8_t> Crashed, Journal;
  {
    TPageFileManager M(Path(), kModeReadWrite, "", "", "", 0, kPage, 8, -1, DefaultPartFile, nullptr, Small);
    M.Pager().Begin();
    for (int32_t N = 1; N < 20; ++N) WriteFilled(M, N, 0x33);
    Crashed = ReadFileBytes(Path());
    Journal = ReadFileBytes(Path() + kJournalSuffix);
    M.Pager().Rollback();
  }
  // The journal as it stood: only the synced records.
  {
    uint32_t Count = Records(Journal);
    size_t At = HeaderEnd(Journal) + 4;
    for (uint32_t I = 0; I < Count; ++I) {
      const uint8_t Type = Journal[At];
      const size_t Body = Type == 1 ? 8 + GetLE32(&Journal[At + 5]) : Type == 2 ? 2 + GetLE16(&Journal[At + 1])
                          : Type == 3 ? 256 : Type == 4 ? 6 + 4 * GetLE16(&Journal[At + 5]) : 8;
      At += 1 + Body + 4;
    }
    Journal.resize(At);
  }
  const std::vector<uint8_t> Sibling(300, 0x5A);
  std::vector<uint8_t> Stray(400, 0);
  std::copy(kPartSignature.begin(), kPartSignature.end(), Stray.begin());

  auto WithPart = [&](const std::string& Name, int64_t Part0Shrink) {
    std::vector<uint8_t> J = Journal;
    const size_t End = HeaderEnd(J);
    std::vector<uint8_t> Entry(10 + Name.size(), 0);
    PutLE16(&Entry[8], static_cast<uint16_t>(Name.size()));
    std::copy(Name.begin(), Name.end(), Entry.begin() + 10);
    J.insert(J.begin() + static_cast<long>(End), Entry.begin(), Entry.end());
    PutLE32(&J[32], GetLE32(&J[32]) + 1);
    PutLE64(&J[kParts], GetLE64(&J[kParts]) - static_cast<uint64_t>(Part0Shrink));
    Resign(J, Records(Journal));
    return J;
  };
  auto WithMadePart = [&](const std::string& Name) {
    std::vector<uint8_t> J = Journal;
    std::vector<uint8_t> R{2, static_cast<uint8_t>(Name.size()), 0};
    R.insert(R.end(), Name.begin(), Name.end());
    const uint32_t Sum = Fnv(GetLE32(&J[8]), R.data(), R.size());
    R.resize(R.size() + 4);
    PutLE32(&R[R.size() - 4], Sum);
    J.insert(J.end(), R.begin(), R.end());
    Resign(J, Records(Journal) + 1);
    return J;
  };
  struct TCase {
    const char* Name;
    std::vector<uint8_t> J;
    bool Refused;
  };
  const TCase Cases[] = {
      {"a file beside the archive named as its last part", WithPart("sibling.txt", 0), true},
      {"a part that is not there, and the first part cut", WithPart("c.sfs1", 4 * kPage), true},
      {"a made part that the chain never linked", WithMadePart("c.sfs5"), false},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    WriteFileBytes(Path(), Crashed);
    WriteFileBytes(Path("sibling.txt"), Sibling);
    WriteFileBytes(Path("c.sfs5"), Stray);
    WriteFileBytes(Path() + kJournalSuffix, C.J);
    try {
      TPageFileManager Writer(Path(), kModeReadWrite, "", "", "", 0);
      EXPECT_FALSE(C.Refused) << "applied";
    } catch (const Exception& E) {
      EXPECT_TRUE(C.Refused) << E.what();
      EXPECT_STREQ(E.what(), kJournalDamagedText);
      EXPECT_EQ(ReadFileBytes(Path()), Crashed) << "the archive was changed";
      EXPECT_TRUE(fs::exists(Path() + kJournalSuffix));
    }
    EXPECT_EQ(ReadFileBytes(Path("sibling.txt")), Sibling);
    EXPECT_EQ(ReadFileBytes(Path("c.sfs5")), Stray);
    fs::remove(Path() + kJournalSuffix);
  }
}

TEST_F(PagerTest, OneWriterAtATimeReadersBeside) {
  { auto M = MakeContainer(4); }
  TPagerSettings Quick;
  Quick.LockTimeoutMs = 50;
  TPageFileManager First(Path(), kModeReadWrite, "", "", "", 0, kPage, 8, -1, DefaultPartFile, nullptr, Quick);
  try {
    TPageFileManager Second(Path(), kModeReadWrite, "", "", "", 0, kPage, 8, -1, DefaultPartFile, nullptr, Quick);
    FAIL() << "two writers at once";
  } catch (const Exception& E) {
    EXPECT_STREQ(E.what(), kArchiveInUseText);
  }
  TPageFileManager Reader(Path(), kModeReadOnly, "", "", "", 0, kPage, 8, -1, DefaultPartFile, nullptr, Quick);
  // While a reader reads, the writer's commit cannot overwrite the container.
  First.Pager().Begin();
  WriteFilled(First, 1, 0x77);
  EXPECT_FALSE(First.Pager().Commit());
  EXPECT_EQ(First.Pager().Fault(), TPagerFault::Busy);
  EXPECT_EQ(FirstDataByte(Reader, 1), 1);
}

TEST_F(PagerTest, DirtyPagesGoBackInRuns) {
  auto M = MakeContainer(2);
  TPager& P = M->Pager();
  P.Begin();
  ASSERT_TRUE(M->AddPages(640));
  for (int32_t N = 2; N < 642; ++N) WriteFilled(*M, N, 0x33);
  const int64_t Before = P.Stats().Writes;
  ASSERT_TRUE(P.Commit());
  // 640 new consecutive pages: a few runs of up to 64 pages, not 640 writes.
  EXPECT_LE(P.Stats().Writes - Before, 640 / 64 + 6);
  EXPECT_EQ(P.Stats().JournalPages, 1) << "only the header page existed before";
}

// A crash left a journal behind; one of its page records is then damaged.
// Whatever becomes of the journal, the damaged image never reaches the
// container: that page holds its bytes from before or from the crash.
TEST_F(PagerTest, AJournalRecordThatDoesNotCheckNeverReachesTheContainer) {
  TPagerSettings Small;
  Small.CacheBytes = 8 * kPage;
  { auto M = MakeContainer(20, -1, Small); }
  const std::vector<uint8_t> Before = ReadFileBytes(Path());
  {
    TPageFileManager M(Path(), kModeReadWrite, "", "", "", 0, kPage, 8, -1, DefaultPartFile, nullptr, Small);
    M.Pager().Begin();
    for (int32_t N = 1; N < 20; ++N) WriteFilled(M, N, 0x5A);
    fs::copy_file(Path(), Path("crash.sfs"));
    fs::copy_file(Path() + kJournalSuffix, Path("journal"));
    M.Pager().Rollback();
  }
  const std::vector<uint8_t> Crashed = ReadFileBytes(Path("crash.sfs"));
  const std::vector<uint8_t> Journal = ReadFileBytes(Path("journal"));
  auto PageAt = [](const std::vector<uint8_t>& File, int32_t PageNo) {
    const auto At = File.begin() + 280 + static_cast<long>(PageNo) * kPage;
    return std::vector<uint8_t>(At, At + kPage);
  };
  // Pages the crash had written back: the first, one in the middle, the last.
  std::vector<int32_t> Written;
  for (int32_t N = 1; N < 20; ++N)
    if (PageAt(Crashed, N) != PageAt(Before, N)) Written.push_back(N);
  ASSERT_GE(Written.size(), 3u);
  for (const int32_t N : {Written.front(), Written[Written.size() / 2], Written.back()}) {
    SCOPED_TRACE("page " + std::to_string(N));
    // The journal keeps the page's stored bytes as they are: find its data part.
    const std::vector<uint8_t> Data(static_cast<size_t>(kPage - 32), static_cast<uint8_t>(N));
    const auto Image = std::search(Journal.begin(), Journal.end(), Data.begin(), Data.end());
    ASSERT_NE(Image, Journal.end());
    std::vector<uint8_t> Damaged = Journal;
    Damaged[static_cast<size_t>(Image - Journal.begin()) + 1000] = 0xEE;
    WriteFileBytes(Path("crash.sfs"), Crashed);
    WriteFileBytes(Path("crash.sfs") + kJournalSuffix, Damaged);
    try {
      TPageFileManager Writer(Path("crash.sfs"), kModeReadWrite, "", "", "", 0);
    } catch (const Exception&) {
      // Refusing the damaged journal is fine too.
    }
    const std::vector<uint8_t> Page = PageAt(ReadFileBytes(Path("crash.sfs")), N);
    EXPECT_TRUE(Page == PageAt(Before, N) || Page == PageAt(Crashed, N)) << "the damaged image was applied";
  }
}

// Pages changed in the open transaction live in the cache only, newer than
// the host: reads that bring their neighbours in ahead, and runs of pages
// read past the cache, give their new bytes.
TEST_F(PagerTest, ReadsAheadNeverGiveAPageOlderThanAWrite) {
  auto M = MakeContainer(40);
  TPager& P = M->Pager();
  P.Begin();
  const std::vector<int32_t> Changed = {3, 9, 10, 17, 30, 39};
  auto Expected = [&](int32_t N) {
    const bool New = std::find(Changed.begin(), Changed.end(), N) != Changed.end();
    return static_cast<uint8_t>(New ? 0x80 + N : N);
  };
  for (const int32_t N : Changed) WriteFilled(*M, N, Expected(N));
  // In order from the start, as a stream reads: the misses read ahead in
  // growing runs, through the pager's own reads and the manager's.
  for (int32_t N = 1; N < 40; ++N) {
    uint8_t Byte = 0;
    EXPECT_EQ(P.Read(int64_t{N} * kPage + 32, &Byte, 1), 1);
    EXPECT_EQ(Byte, Expected(N)) << "page " << N;
  }
  for (int32_t N = 1; N < 40; ++N) EXPECT_EQ(FirstDataByte(*M, N), Expected(N)) << "page " << N;
  std::vector<std::vector<uint8_t>> Pages(39, std::vector<uint8_t>(kPage));
  std::vector<uint8_t*> Headers, Data;
  for (auto& Page : Pages) {
    Headers.push_back(Page.data());
    Data.push_back(Page.data() + kPageRunHeaderBytes);
  }
  EXPECT_EQ(P.ReadRun(1, 39, Headers.data(), Data.data()), 39);
  for (int32_t N = 1; N < 40; ++N) EXPECT_EQ(Data[static_cast<size_t>(N - 1)][0], Expected(N)) << "run, page " << N;
  ASSERT_TRUE(P.Commit());
}

}  // namespace
}  // namespace sfs
