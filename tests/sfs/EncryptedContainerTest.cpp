// Password-protected containers and files with passwords of their own, end to
// end: what is stored on disk, what opens, and what is refused.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crypto/Checksum.h"
#include "crypto/PageCipher.h"
#include "crypto/PageCipherInternal.h"
#include "crypto/PasswordRecord.h"
#include "crypto/Rijndael.h"
#include "platform/Clock.h"
#include "platform/Exception.h"
#include "sfs/ContainerCheck.h"
#include "sfs/FileStream.h"
#include "sfs/SingleFileSystem.h"
#include "sfs/engine/DIRManager.h"
#include "sfs/engine/DirRecord.h"
#include "sfs/engine/IntegerArray.h"
#include "sfs/engine/PageFileManager.h"
#include "sfs/engine/UserFilePageMapManager.h"
#include "support/Oracles.h"
#include "support/TempDir.h"

namespace sfs {
namespace {

// Stored layout, written out here so the checks do not lean on the codecs under test.
constexpr int64_t kPartHeaderSize = 280;
constexpr int64_t kPageBytes = 4096;
constexpr size_t kPageHead = 32;
constexpr size_t kDataBytes = 4064;
constexpr size_t kDirBytes = 3584;  // 7 records of 512
constexpr size_t kHdrChecksum = 8;
constexpr size_t kHdrFirstDirPage = 40;
constexpr size_t kHdrRecord = 52;
constexpr size_t kHdrEncrypted = 224;

const std::string kInvalidPassword = "TSingleFileSystem.Create - invalid password specified, file name = ";
const std::string kContainerPassword = "outer secret";

int64_t PageAt(int64_t N) { return kPartHeaderSize + N * kPageBytes; }

uint32_t Crc16(const uint8_t* P, size_t N) { return ComputeChecksum(P, static_cast<int32_t>(N), kChecksumCrc16); }

std::vector<uint8_t> Bytes(const std::string& S) { return {S.begin(), S.end()}; }

bool Contains(const std::vector<uint8_t>& Hay, const std::string& Needle) {
  return std::search(Hay.begin(), Hay.end(), Needle.begin(), Needle.end()) != Hay.end();
}

// Text that is easy to spot in the host file: each line carries its number.
std::string Marked(const std::string& Tag, size_t N) {
  std::string S;
  for (size_t Line = 0; S.size() < N; ++Line) S += "PLAIN:" + Tag + ":" + std::to_string(Line) + ";";
  S.resize(N);
  return S;
}

// What a fresh Rijndael cipher made from KeyText does to the bytes, deciphering.
std::vector<uint8_t> Decipher(const std::string& KeyText, std::vector<uint8_t> Data) {
  TCipher_Rijndael Cipher(KeyText);
  Cipher.DecryptBuffer(Data.data(), Data.data(), static_cast<int32_t>(Data.size()));
  return Data;
}

struct TStoredPage {
  int32_t NextPageNo;
  uint32_t DataChecksum;
  uint8_t PageType, EncryptionType, ChecksumType;
  std::vector<uint8_t> Data;  // all data bytes present in the file
};

TStoredPage StoredPage(const std::vector<uint8_t>& Raw, int64_t N) {
  const uint8_t* P = Raw.data() + PageAt(N);
  TStoredPage Page{static_cast<int32_t>(Le32(P)), Le32(P + 4), P[8], P[9], P[10], {}};
  const size_t Left = std::min<size_t>(kDataBytes, Raw.size() - static_cast<size_t>(PageAt(N)) - kPageHead);
  Page.Data.assign(P + kPageHead, P + kPageHead + Left);
  return Page;
}

int64_t StoredPageCount(const std::vector<uint8_t>& Raw) {
  return Raw.size() < static_cast<size_t>(PageAt(1)) ? 1 : (static_cast<int64_t>(Raw.size()) - kPartHeaderSize) / kPageBytes;
}

TPasswordRecord StoredRecord(const std::vector<uint8_t>& Raw) {
  TPasswordRecord R;
  std::copy_n(Raw.begin() + kPartHeaderSize + kHdrRecord, R.size(), R.begin());
  return R;
}

// The answers a password prompt gives in turn; nullopt (or running out) cancels.
struct TPasswordScript {
  std::vector<std::optional<std::string>> Answers;
  std::vector<std::string> AskedFor;

  void Attach(TSingleFileSystem& S) {
    S.OnPassword = [this](TSingleFileSystem&, const std::string& FileName, std::string& Password, bool& Cancel) {
      const size_t Turn = AskedFor.size();
      AskedFor.push_back(FileName);
      Cancel = Turn >= Answers.size() || !Answers[Turn];
      if (!Cancel) Password = *Answers[Turn];
    };
  }
};

class TEncryptedContainerTest : public TTempDirTest {
 protected:
  void TearDown() override { SetClock({}); }

  std::string Archive(const std::string& Name = "enc.sfs") const { return FTemp.File(Name); }

  static void Put(TSingleFileSystem& S, const std::string& Name, const std::string& Content,
                  const std::string& Password = "", const std::string& Question = "", const std::string& Answer = "") {
    const int32_t H = S.FileOpen(Name, kModeCreate, Password, Question, Answer);
    ASSERT_GE(H, 0) << Name;
    ASSERT_EQ(S.FileWrite(H, Content.data(), static_cast<int32_t>(Content.size())),
              static_cast<int32_t>(Content.size()));
    S.FileClose(H);
  }

  // The file's bytes; nullopt when it does not open.
  static std::optional<std::string> Get(TSingleFileSystem& S, const std::string& Name, const std::string& Password = "") {
    const int32_t H = S.FileOpen(Name, kModeReadOnly, Password, "", "");
    if (H < 0) return std::nullopt;
    std::string Out(static_cast<size_t>(S.FileSeek(H, 2, 0)), '\0');
    S.FileSeek(H, 0, 0);
    const int32_t Got = S.FileRead(H, Out.data(), static_cast<int32_t>(Out.size()));
    S.FileClose(H);
    Out.resize(static_cast<size_t>(std::max(Got, 0)));
    return Out;
  }

  static std::string StreamGet(TSingleFileSystem& S, const std::string& Name, const std::string& Password = "") {
    TSFSFileStream F(&S, Name, kModeReadOnly, Password, "", "", 0);
    std::string Out(static_cast<size_t>(F.GetSize()), '\0');
    if (!Out.empty()) F.ReadBuffer(Out.data(), static_cast<int32_t>(Out.size()));
    return Out;
  }

  static void StreamPut(TSingleFileSystem& S, const std::string& Name, const std::string& Content, uint8_t Method,
                        const std::string& Password = "") {
    TSFSFileStream F(&S, Name, kModeCreate, Password, "", "", Method);
    F.WriteBuffer(Content.data(), static_cast<int32_t>(Content.size()));
  }

  // The data pages of a file, in order.
  static std::vector<int32_t> DataPages(TSingleFileSystem& S, const std::string& Name) {
    TDirRecord R = S.DIRManager().GetItem(S.DIRManager().FindItem(Name));
    TIntegerArray Pages(0, 10, 25);
    EXPECT_TRUE(S.PageMapManager().GetPageList(R, false, Pages, R.Size, 0));
    std::vector<int32_t> Out;
    for (int32_t I = 0; I < Pages.ItemCount(); ++I) Out.push_back(Pages[I]);
    return Out;
  }

  // A protected container holding a tree of files and folders.
  const std::map<std::string, std::string> FTree{
      {"readme.txt", Marked("readme", 300)},
      {"docs\\big.bin", Marked("big", 10000)},
      {"docs\\sub\\deep.txt", Marked("deep", 5000)},
  };
  void MakeTree(const std::string& Path, const std::string& Question = "", const std::string& Answer = "") {
    TSingleFileSystem S(Path, kModeCreate, kContainerPassword, Question, Answer, 0);
    ASSERT_TRUE(S.ForceDirectories("docs\\sub"));
    ASSERT_TRUE(S.ForceDirectories("empty folder"));
    for (const auto& [Name, Content] : FTree) Put(S, Name, Content);
    StreamPut(S, "docs\\packed.z", Marked("packed", 20000), 1);
  }

  static void ExpectRefused(const std::string& Path, const std::string& Password, uint16_t Mode) {
    try {
      TSingleFileSystem S(Path, Mode, Password, "", "", 0);
      ADD_FAILURE() << "opened with password \"" << Password << "\"";
    } catch (const Exception& E) {
      EXPECT_EQ(std::string(E.what()), kInvalidPassword + "\"" + Path + "\"");
    }
  }
};

TEST_F(TEncryptedContainerTest, RightPasswordReadsEverythingBack) {
  const struct {
    const char* Case;
    std::string Question, Answer;
  } Cases[] = {{"password only", "", ""}, {"with question and answer", "First pet?", "Rex"}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Case);
    MakeTree(Archive(), C.Question, C.Answer);
    for (uint16_t Mode : {kModeReadOnly, kModeReadWrite}) {
      TSingleFileSystem S(Archive(), Mode, kContainerPassword, "", "", 0);
      EXPECT_TRUE(S.Encrypted());
      for (const auto& [Name, Content] : FTree) EXPECT_EQ(Get(S, Name), Content) << Name;
      EXPECT_EQ(StreamGet(S, "docs\\packed.z"), Marked("packed", 20000));
      std::vector<TEntryInfo> Entries;
      ASSERT_TRUE(S.ListFolder("\\", Entries));
      EXPECT_EQ(Entries.size(), 3u);  // readme.txt, docs, empty folder
      EXPECT_TRUE(S.ChangeDir("docs\\sub"));
      EXPECT_EQ(Get(S, "deep.txt"), FTree.at("docs\\sub\\deep.txt"));
    }
    // Written after a reopen: the pages take the key from the stored record.
    {
      TSingleFileSystem S(Archive(), kModeReadWrite, kContainerPassword, "", "", 0);
      Put(S, "later.txt", Marked("later", 4065));
    }
    TSingleFileSystem S(Archive(), kModeReadOnly, kContainerPassword, "", "", 0);
    EXPECT_EQ(Get(S, "later.txt"), Marked("later", 4065));
    EXPECT_EQ(Get(S, "readme.txt"), FTree.at("readme.txt"));
  }
}

TEST_F(TEncryptedContainerTest, WrongOrEmptyPasswordIsRefusedAndChangesNothing) {
  MakeTree(Archive("plain-q.sfs"));
  MakeTree(Archive("with-q.sfs"), "First pet?", "Rex");
  for (const std::string& Path : {Archive("plain-q.sfs"), Archive("with-q.sfs")}) {
    const std::vector<uint8_t> Before = ReadFileBytes(Path);
    // The answer to the question is no password either.
    for (const std::string& Password : {std::string(), std::string("wrong"), std::string("outer secreT"),
                                        kContainerPassword + " ", std::string("Rex")})
      for (uint16_t Mode : {kModeReadOnly, kModeReadWrite, static_cast<uint16_t>(kModeReadWrite | kModeExclusive)}) {
        SCOPED_TRACE(Path + " / \"" + Password + "\" / mode " + std::to_string(Mode));
        ExpectRefused(Path, Password, Mode);
        EXPECT_FALSE(CheckContainerPassword(Path, Password));
      }
    EXPECT_TRUE(ReadFileBytes(Path) == Before) << "container bytes changed";
  }
}

TEST_F(TEncryptedContainerTest, StoredPagesAndPasswordRecord) {
  MakeTree(Archive());
  {
    // An eighth record starts a second directory page.
    TSingleFileSystem S(Archive(), kModeReadWrite, kContainerPassword, "", "", 0);
    ASSERT_GE(S.FileCreate("docs\\secret name.txt", "", "", ""), 0);
  }
  const std::vector<uint8_t> Raw = ReadFileBytes(Archive());
  const uint8_t* Header = Raw.data() + kPartHeaderSize;
  EXPECT_EQ(Header[kHdrEncrypted], 1);

  // Password record without a question: only the key fields are filled.
  const TPasswordRecord Record = StoredRecord(Raw);
  EXPECT_TRUE(std::all_of(Record.begin() + 32, Record.begin() + 64, [](uint8_t B) { return B == 0; }));
  EXPECT_TRUE(std::all_of(Record.begin() + 68, Record.end(), [](uint8_t B) { return B == 0; }));
  EXPECT_EQ(Le32(Record.data() + 64) >> 16, 0u) << "KeyCrc high half";
  std::string Key;
  ASSERT_TRUE(VerifyPassword(Record, kContainerPassword, Key));
  ASSERT_EQ(Key.size(), 33u);
  EXPECT_EQ(Key[32], '\0');
  EXPECT_EQ(Crc16(reinterpret_cast<const uint8_t*>(Key.data()), 32), Le32(Record.data() + 64));
  // The key is what the record enciphers under the password.
  EXPECT_EQ(Decipher(kContainerPassword, {Record.begin(), Record.begin() + 32}),
            std::vector<uint8_t>(Key.begin(), Key.begin() + 32));

  // No name and no content in clear anywhere in the host file.
  EXPECT_FALSE(Contains(Raw, "PLAIN:")) << "file content stored in clear";
  for (const char* Name : {"readme.txt", "big.bin", "deep.txt", "packed.z", "empty folder", "secret name"})
    EXPECT_FALSE(Contains(Raw, Name)) << Name;

  // Directory and data pages are enciphered, map and space pages are not;
  // checksums cover the stored (enciphered) bytes.
  std::map<uint8_t, int> Seen;
  for (int64_t N = 1; N < StoredPageCount(Raw); ++N) {
    const TStoredPage P = StoredPage(Raw, N);
    if (P.PageType == 0) continue;  // never written
    SCOPED_TRACE("page " + std::to_string(N) + " type " + std::to_string(P.PageType));
    ++Seen[P.PageType];
    const bool Enciphered = P.PageType == 1 || P.PageType == 6;
    EXPECT_EQ(P.EncryptionType, Enciphered ? 1 : 0);
    EXPECT_EQ(P.ChecksumType, 0);
    if (Enciphered) {
      const size_t Written = P.PageType == 1 ? kDirBytes : kDataBytes;
      EXPECT_EQ(P.DataChecksum, XorChecksumOracle(P.Data.data(), Written));
    }
  }
  for (uint8_t Type : {1, 2, 3, 4, 5, 6}) EXPECT_GT(Seen[Type], 0) << "no page of type " << int(Type);

  // Deciphered with the record's key, stored pages give the plain pages.
  const int32_t FirstDir = static_cast<int32_t>(Le32(Header + kHdrFirstDirPage));
  std::vector<uint8_t> Dir = StoredPage(Raw, FirstDir).Data;
  Dir = Decipher(Key, {Dir.begin(), Dir.begin() + kDirBytes});
  std::vector<std::string> Names;
  for (size_t Slot = 0; Slot < 7; ++Slot) {
    TDirRecord R;
    ASSERT_TRUE(DecodeDirRecord(std::span<const uint8_t>(Dir).subspan(Slot * 512), R));
    Names.emplace_back(RecordName(R));
  }
  EXPECT_EQ(Names, (std::vector<std::string>{"docs", "sub", "empty folder", "big.bin", "deep.txt", "readme.txt",
                                             "packed.z"}));

  std::vector<int32_t> Pages;
  {
    TSingleFileSystem S(Archive(), kModeReadOnly, kContainerPassword, "", "", 0);
    Pages = DataPages(S, "docs\\big.bin");
  }
  ASSERT_EQ(Pages.size(), 3u);
  const std::string Big = FTree.at("docs\\big.bin");
  for (size_t I = 0; I < Pages.size(); ++I) {
    const std::vector<uint8_t> Plain = Decipher(Key, StoredPage(Raw, Pages[I]).Data);
    const size_t Chunk = std::min(kDataBytes, Big.size() - I * kDataBytes);
    EXPECT_EQ(std::string(Plain.begin(), Plain.begin() + static_cast<ptrdiff_t>(Chunk)), Big.substr(I * kDataBytes, Chunk))
        << "data page " << I;
  }
}

TEST_F(TEncryptedContainerTest, QuestionAndAnswerAreStoredInTheRecord) {
  const std::string Question = "Name of the first pet?";
  {
    TSingleFileSystem S(Archive(), kModeCreate, kContainerPassword, Question, "Rex", 0);
  }
  const TPasswordRecord Record = StoredRecord(ReadFileBytes(Archive()));
  std::vector<uint8_t> PlainPassword = Bytes(kContainerPassword);
  PlainPassword.resize(32, 0);
  std::vector<uint8_t> PlainQuestion = Bytes(Question);
  PlainQuestion.resize(100, 0);
  EXPECT_EQ(Decipher("Rex", {Record.begin() + 32, Record.begin() + 64}), PlainPassword);
  EXPECT_EQ(Le32(Record.data() + 68), Crc16(PlainPassword.data(), 32));
  EXPECT_EQ(Decipher(kDefaultQuestionKeyText, {Record.begin() + 72, Record.end()}), PlainQuestion);
  EXPECT_EQ(Le32(Record.data() + 64) >> 16, 0u);
  std::string Key;
  EXPECT_TRUE(VerifyPassword(Record, kContainerPassword, Key));
}

// Files with their own password, in a plain and in a protected container.
class TOwnPasswordTest : public TEncryptedContainerTest, public ::testing::WithParamInterface<const char*> {
 protected:
  std::string ContainerPassword() const { return GetParam(); }
  std::unique_ptr<TSingleFileSystem> Open(uint16_t Mode = kModeReadWrite) {
    return std::make_unique<TSingleFileSystem>(Archive(), Mode, ContainerPassword(), "", "", 0);
  }
};

TEST_P(TOwnPasswordTest, OpensWithItsPasswordAndAsksOtherwise) {
  const std::string Locked = Marked("locked", 6000);
  const std::string Streamed = Marked("streamed", 9000);
  {
    TSingleFileSystem S(Archive(), kModeCreate, ContainerPassword(), "", "", 0);
    Put(S, "locked.txt", Locked, "file pw", "Q?", "A");
    StreamPut(S, "streamed.z", Streamed, 1, "stream pw");
    Put(S, "open.txt", "no password");
  }
  auto S = Open();
  TPasswordScript Never;
  Never.Attach(*S);
  EXPECT_EQ(Get(*S, "locked.txt", "file pw"), Locked);
  EXPECT_EQ(StreamGet(*S, "streamed.z", "stream pw"), Streamed);
  EXPECT_EQ(Get(*S, "open.txt", "anything"), "no password");
  EXPECT_TRUE(Never.AskedFor.empty());
  EXPECT_EQ(S->DIRManager().GetItem(S->DIRManager().FindItem("locked.txt")).HasPassword, 1);

  const struct {
    const char* Case;
    std::string Given;
    std::vector<std::optional<std::string>> Answers;
    size_t Asked;
    bool Opens;
  } Cases[] = {
      {"asked until it passes", "wrong", {"bad 1", "", "file pw"}, 3, true},
      {"empty password is asked for", "", {"file pw"}, 1, true},
      {"cancel gives -1", "wrong", {"bad", std::nullopt, "file pw"}, 2, false},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Case);
    TPasswordScript Script{C.Answers, {}};
    Script.Attach(*S);
    const int32_t H = S->FileOpen("locked.txt", kModeReadOnly, C.Given, "", "");
    EXPECT_EQ(Script.AskedFor, std::vector<std::string>(C.Asked, "locked.txt"));
    if (!C.Opens) {
      EXPECT_EQ(H, -1);
      continue;
    }
    ASSERT_GE(H, 0);
    std::string Out(Locked.size(), '\0');
    EXPECT_EQ(S->FileRead(H, Out.data(), static_cast<int32_t>(Out.size())), static_cast<int32_t>(Out.size()));
    EXPECT_EQ(Out, Locked);
    S->FileClose(H);
  }

  TPasswordScript Cancel;
  Cancel.Attach(*S);
  try {
    TSFSFileStream F(S.get(), "streamed.z", kModeReadOnly, "file pw", "", "", 0);
    ADD_FAILURE() << "opened with another file's password";
  } catch (const Exception& E) {
    EXPECT_STREQ(E.what(), "TSFSUserFileStream.Create - unable to open file \"streamed.z\"");
  }
  EXPECT_EQ(Cancel.AskedFor, std::vector<std::string>{"streamed.z"});
}

TEST_P(TOwnPasswordTest, DataPagesUseTheFileKey) {
  const std::string Content = Marked("own key", 5000);
  std::vector<int32_t> Pages;
  TPasswordRecord FileRecord;
  {
    TSingleFileSystem S(Archive(), kModeCreate, ContainerPassword(), "", "", 0);
    Put(S, "own.txt", Content, "file pw");
    Pages = DataPages(S, "own.txt");
    FileRecord = S.DIRManager().GetItem(S.DIRManager().FindItem("own.txt")).PasswordRecord;
  }
  const std::vector<uint8_t> Raw = ReadFileBytes(Archive());
  EXPECT_FALSE(Contains(Raw, "PLAIN:"));
  std::string FileKey, ContainerKey;
  ASSERT_TRUE(VerifyPassword(FileRecord, "file pw", FileKey));
  if (!ContainerPassword().empty()) {
    ASSERT_TRUE(VerifyPassword(StoredRecord(Raw), ContainerPassword(), ContainerKey));
  }
  ASSERT_EQ(Pages.size(), 2u);
  for (size_t I = 0; I < Pages.size(); ++I) {
    const TStoredPage P = StoredPage(Raw, Pages[I]);
    EXPECT_EQ(P.PageType, 6);
    EXPECT_EQ(P.EncryptionType, 1);
    const size_t Chunk = std::min(kDataBytes, Content.size() - I * kDataBytes);
    const std::vector<uint8_t> Plain = Decipher(FileKey, P.Data);
    EXPECT_EQ(std::string(Plain.begin(), Plain.begin() + static_cast<ptrdiff_t>(Chunk)),
              Content.substr(I * kDataBytes, Chunk));
    if (!ContainerKey.empty()) {
      EXPECT_NE(Decipher(ContainerKey, P.Data), Plain);
    }
  }
}

// A page header is no proof of a page's encryption: a data page that should be
// enciphered but says plain (or is no data page) fails the read, instead of
// handing out its stored bytes. The plain zero pages of a grown file still read.
TEST_P(TOwnPasswordTest, DataPagesWithoutTheirFilesEncryptionFailTheRead) {
  struct TFile {
    std::string Name, Password;
  };
  std::vector<TFile> Files{{"own.txt", "file pw"}};
  if (!ContainerPassword().empty()) Files.push_back({"plain.txt", ""});
  const struct {
    const char* What;
    size_t Offset;
    uint8_t Value;
  } kDamages[] = {{"says plain", 9, 0}, {"page-map type", 8, 5}};
  for (const TFile& F : Files) {
    for (const auto& D : kDamages) {
      SCOPED_TRACE(F.Name + ": " + D.What);
      const std::string Content = Marked("guarded", 5000);
      std::vector<int32_t> Pages;
      {
        TSingleFileSystem S(Archive(), kModeCreate, ContainerPassword(), "", "", 0);
        Put(S, F.Name, Content, F.Password);
        const int32_t H = S.FileOpen("grown", kModeCreate, F.Password, "", "");
        ASSERT_EQ(S.FileSetSize(H, 9000), 9000);
        S.FileClose(H);
        Pages = DataPages(S, F.Name);
      }
      const uint8_t Byte[] = {D.Value};
      PatchFileBytes(Archive(), PageAt(Pages[1]) + static_cast<int64_t>(D.Offset), Byte);
      TSingleFileSystem S(Archive(), kModeReadOnly, ContainerPassword(), "", "", 0);
      const int32_t H = S.FileOpen(F.Name, kModeReadOnly, F.Password, "", "");
      ASSERT_GE(H, 0);
      std::string Out(Content.size(), '\0');
      EXPECT_EQ(S.FileRead(H, Out.data(), static_cast<int32_t>(Out.size())), static_cast<int32_t>(kDataBytes));
      EXPECT_EQ(S.LastError, -12);
      EXPECT_EQ(Out.substr(0, kDataBytes), Content.substr(0, kDataBytes));
      S.FileClose(H);
      EXPECT_EQ(Get(S, "grown", F.Password), std::string(9000, '\0'));
    }
  }
}

// Key setups are cached for an open container and for open handles on files
// with their own password; closing one of them leaves the others' entries.
TEST_P(TOwnPasswordTest, KeySetupsLiveWithTheirContainerAndHandles) {
  {
    TSingleFileSystem S(Archive(), kModeCreate, ContainerPassword(), "", "", 0);
    Put(S, "own.txt", Marked("own", 100), "file pw");
  }
  { TSingleFileSystem Other(Archive("other.sfs"), kModeCreate, "other secret", "", "", 0); }
  auto S = Open();
  const std::string ContainerKey = S->PageFileManager().PageKey();
  std::string FileKey;
  ASSERT_TRUE(VerifyPassword(S->DIRManager().GetItem(S->DIRManager().FindItem("own.txt")).PasswordRecord, "file pw",
                             FileKey));
  EXPECT_EQ(PageKeyCached(ContainerKey), !ContainerKey.empty());
  const int32_t H1 = S->FileOpen("own.txt", kModeReadOnly, "file pw", "", "");
  const int32_t H2 = S->FileOpen("own.txt", kModeReadOnly, "file pw", "", "");
  EXPECT_TRUE(PageKeyCached(FileKey));
  S->FileClose(H1);
  EXPECT_TRUE(PageKeyCached(FileKey));
  S->FileClose(H2);
  EXPECT_FALSE(PageKeyCached(FileKey)) << "the last handle closed";
  {
    TSingleFileSystem Other(Archive("other.sfs"), kModeReadOnly, "other secret", "", "", 0);
    EXPECT_TRUE(PageKeyCached(Other.PageFileManager().PageKey()));
  }
  EXPECT_EQ(PageKeyCached(ContainerKey), !ContainerKey.empty()) << "another container closed";
  S.reset();
  EXPECT_EQ(PageCipherCacheSize(), 0u);
}

TEST_P(TOwnPasswordTest, ImportAsksOncePerFileAndAgainForTheDate) {
  const std::string Src = FTemp.File("src");
  ASSERT_EQ(::mkdir(Src.c_str(), 0755), 0);
  // Disk files last changed on 2010-01-02 03:04:06 local time.
  std::tm Local{};
  Local.tm_year = 110;
  Local.tm_mon = 0;
  Local.tm_mday = 2;
  Local.tm_hour = 3;
  Local.tm_min = 4;
  Local.tm_sec = 6;
  Local.tm_isdst = -1;
  const timeval Times[2] = {{std::mktime(&Local), 0}, {std::mktime(&Local), 0}};
  for (const char* Name : {"a.txt", "b.txt"}) {
    std::ofstream(Src + "/" + Name) << Marked(Name, 700);
    ASSERT_EQ(::utimes((Src + "/" + Name).c_str(), Times), 0);
  }
  SetClock([] { return int64_t{1600000000} * 1000000; });  // 2020-09-13
  // The first filetime of 2010-01-01 and of 2010-01-04 (UTC).
  const int64_t From2010 = 129067776000000000, To2010 = From2010 + int64_t{3} * 864000000000;

  const struct {
    const char* Case;
    bool AnswerDateAsk;
  } Cases[] = {{"password given twice", true}, {"date ask cancelled", false}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Case);
    TSingleFileSystem S(Archive(), kModeCreate, ContainerPassword(), "", "", 0);
    std::vector<std::string> Asked;
    S.OnPassword = [&](TSingleFileSystem&, const std::string& FileName, std::string& Password, bool& Cancel) {
      Asked.push_back(FileName);
      const bool DateAsk = FileName.find('/') == std::string::npos;
      Cancel = DateAsk && !C.AnswerDateAsk;
      if (!Cancel) Password = "import pw";
    };
    EXPECT_EQ(S.ImportFiles(Src + "/*.txt", "", 63, false, kImportOverwrite, true), 2);
    std::sort(Asked.begin(), Asked.end());
    EXPECT_EQ(Asked, (std::vector<std::string>{Src + "/a.txt", Src + "/b.txt", "a.txt", "b.txt"}));

    S.OnPassword = nullptr;
    for (const char* Name : {"a.txt", "b.txt"}) {
      const TDirRecord R = S.DIRManager().GetItem(S.DIRManager().FindItem(Name));
      EXPECT_EQ(R.HasPassword, 1) << Name;
      EXPECT_EQ(Get(S, Name, "import pw"), Marked(Name, 700)) << Name;
      if (C.AnswerDateAsk) {
        EXPECT_GE(R.LastWriteTime, From2010) << Name;
        EXPECT_LT(R.LastWriteTime, To2010) << Name;
      } else {
        EXPECT_EQ(R.LastWriteTime, NowFileTime()) << Name << ": the time stays as written";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Containers, TOwnPasswordTest, ::testing::Values("", "outer secret"),
                         [](const auto& Info) { return std::string(*Info.param ? "Protected" : "Plain"); });

// The record's 16-bit check lets one wrong password in 65,536 through. Here a
// wrong password is made to pass it: the stored KeyCrc is set to the CRC of
// what that password deciphers. The first directory page must still refuse it.
// (A container without directory pages has nothing to decipher and check, so
// there such a password would pass: the fixture holds files.)
TEST_F(TEncryptedContainerTest, WrongPasswordThatPassesTheRecordCheckIsRefused) {
  MakeTree(Archive());
  std::vector<uint8_t> Raw = ReadFileBytes(Archive());
  uint8_t* Header = Raw.data() + kPartHeaderSize;
  const std::string Wrong = "not the password";
  const std::vector<uint8_t> WrongKey = Decipher(Wrong, {Header + kHdrRecord, Header + kHdrRecord + 32});
  PutLe32(Header + kHdrRecord + 64, Crc16(WrongKey.data(), 32));
  PutLe32(Header + kHdrChecksum, XorChecksumOracle(Header + 12, 256 - 12));
  WriteFileBytes(Archive(), Raw);

  std::string Key;
  ASSERT_TRUE(VerifyPassword(StoredRecord(Raw), Wrong, Key)) << "fixture: the record check should pass";
  EXPECT_FALSE(CheckContainerPassword(Archive(), Wrong));
  for (uint16_t Mode : {kModeReadOnly, kModeReadWrite}) ExpectRefused(Archive(), Wrong, Mode);
  EXPECT_TRUE(ReadFileBytes(Archive()) == Raw) << "container bytes changed";
}

// A damaged directory page is damage, whatever the password: the plausibility
// check must not report it as a wrong password.
TEST_F(TEncryptedContainerTest, DamagedFirstDirectoryPageIsNoPasswordError) {
  MakeTree(Archive());
  const std::vector<uint8_t> Raw = ReadFileBytes(Archive());
  const uint32_t FirstDir = Le32(Raw.data() + kPartHeaderSize + kHdrFirstDirPage);
  const uint8_t Flip[] = {static_cast<uint8_t>(Raw[static_cast<size_t>(PageAt(FirstDir)) + kPageHead + 100] ^ 0x80)};
  PatchFileBytes(Archive(), PageAt(FirstDir) + static_cast<int64_t>(kPageHead) + 100, Flip);
  try {
    TSingleFileSystem S(Archive(), kModeReadWrite, kContainerPassword, "", "", 0);
    ADD_FAILURE() << "a damaged directory page was loaded";
  } catch (const Exception& E) {
    EXPECT_EQ(std::string(E.what()), "TDIRManager.Load - can not load page, pageNo = " + std::to_string(FirstDir));
  }
  ExpectRefused(Archive(), "wrong", kModeReadWrite);
}

TEST_F(TEncryptedContainerTest, ContainersMadeInTheSameClockTickGetDifferentKeys) {
  SetClock([] { return int64_t{1600000000} * 1000000; });
  std::vector<std::vector<uint8_t>> Stored, Keys;
  for (const char* Name : {"one.sfs", "two.sfs", "three.sfs"}) {
    { TSingleFileSystem S(Archive(Name), kModeCreate, kContainerPassword, "", "", 0); }
    const TPasswordRecord R = StoredRecord(ReadFileBytes(Archive(Name)));
    std::string Key;
    ASSERT_TRUE(VerifyPassword(R, kContainerPassword, Key));
    Stored.emplace_back(R.begin(), R.begin() + 32);
    Keys.emplace_back(Key.begin(), Key.begin() + 32);
  }
  for (size_t I = 0; I < Keys.size(); ++I)
    for (size_t J = I + 1; J < Keys.size(); ++J) {
      EXPECT_NE(Stored[I], Stored[J]) << I << " " << J;
      EXPECT_NE(Keys[I], Keys[J]) << I << " " << J;
    }
}

// ---- changing, removing and adding the container's password ----

class TContainerPasswordTest : public TEncryptedContainerTest {
 protected:
  const std::string FNew = "new secret";

  // Every entry's bytes, read with Password (the locked file with its own).
  std::map<std::string, std::string> Contents(const std::string& Password) {
    TSingleFileSystem S(Archive(), kModeReadOnly, Password, "", "", 0);
    std::map<std::string, std::string> Out;
    for (const auto& [Name, Content] : FTree) Out[Name] = StreamGet(S, Name);
    Out["docs\\packed.z"] = StreamGet(S, "docs\\packed.z");
    Out["locked.txt"] = StreamGet(S, "locked.txt", "inner");
    return Out;
  }

  void MakeAll(bool Protected) {
    if (Protected) {
      MakeTree(Archive(), "Old question?", "old answer");
    } else {
      TSingleFileSystem S(Archive(), kModeCreate, "", "", "", 0);
      ASSERT_TRUE(S.ForceDirectories("docs\\sub"));
      for (const auto& [Name, Content] : FTree) Put(S, Name, Content);
      StreamPut(S, "docs\\packed.z", Marked("packed", 20000), 1);
    }
    TSingleFileSystem S(Archive(), kModeReadWrite, Protected ? kContainerPassword : "", "", "", 0);
    Put(S, "locked.txt", Marked("locked", 6000), "inner");
  }

  void ExpectClean(const std::string& Password) {
    const TCheckReport Report = CheckContainer(Archive(), Password);
    for (const TCheckFinding& F : Report.Findings) ADD_FAILURE() << FormatFinding(F);
  }

  // Encryption types of the directory and data pages, the locked file's apart.
  std::map<uint8_t, int> EncryptionTypes(const std::string& Password) {
    std::vector<int32_t> Locked;
    {
      TSingleFileSystem S(Archive(), kModeReadOnly, Password, "", "", 0);
      Locked = DataPages(S, "locked.txt");
    }
    const std::vector<uint8_t> Raw = ReadFileBytes(Archive());
    std::map<uint8_t, int> Types;
    for (int64_t N = 1; N < StoredPageCount(Raw); ++N) {
      const TStoredPage Page = StoredPage(Raw, N);
      if (std::count(Locked.begin(), Locked.end(), N) != 0) {
        EXPECT_EQ(Page.EncryptionType, 1) << "page " << N << " of the locked file";
        continue;
      }
      if (Page.PageType == 1 || Page.PageType == 6) ++Types[Page.EncryptionType];
    }
    return Types;
  }
};

TEST_F(TContainerPasswordTest, ChangeRewritesOnlyThePasswordRecordOverTheSameKey) {
  MakeAll(true);
  const auto Before = Contents(kContainerPassword);
  const std::vector<uint8_t> Raw0 = ReadFileBytes(Archive());
  {
    TSingleFileSystem S(Archive(), kModeReadWrite, kContainerPassword, "", "", 0);
    EXPECT_EQ(S.PasswordQuestion(), "Old question?");
    S.ChangePassword(kContainerPassword, FNew, "Which pet?", "rex");
    EXPECT_EQ(S.PasswordQuestion(), "Which pet?");
  }
  const std::vector<uint8_t> Raw1 = ReadFileBytes(Archive());
  ASSERT_EQ(Raw1.size(), Raw0.size());
  for (size_t I = 0; I < Raw0.size(); ++I) {
    const int64_t InHeader = static_cast<int64_t>(I) - kPartHeaderSize;
    const bool Allowed = (InHeader >= static_cast<int64_t>(kHdrChecksum) && InHeader < 12) ||
                         (InHeader >= static_cast<int64_t>(kHdrRecord) && InHeader < static_cast<int64_t>(kHdrEncrypted));
    if (!Allowed) {
      ASSERT_EQ(Raw0[I], Raw1[I]) << "byte " << I << " changed";
    }
  }
  // The key under the record stays: deciphered under each password it is the same 32 bytes.
  const TPasswordRecord R0 = StoredRecord(Raw0);
  const TPasswordRecord R1 = StoredRecord(Raw1);
  const std::vector<uint8_t> Key0 = Decipher(kContainerPassword, {R0.begin(), R0.begin() + 32});
  const std::vector<uint8_t> Key1 = Decipher(FNew, {R1.begin(), R1.begin() + 32});
  EXPECT_EQ(Key0, Key1);
  EXPECT_NE(std::vector<uint8_t>(R0.begin(), R0.begin() + 32), std::vector<uint8_t>(R1.begin(), R1.begin() + 32));
  EXPECT_EQ(Crc16(Key1.data(), Key1.size()), Le32(R1.data() + 64));
  // The answer deciphers the new password.
  EXPECT_EQ(Decipher("rex", {R1.begin() + 32, R1.begin() + 64}), Bytes(FNew + std::string(32 - FNew.size(), '\0')));

  ExpectRefused(Archive(), kContainerPassword, kModeReadOnly);
  EXPECT_EQ(Contents(FNew), Before);
  EXPECT_EQ(ContainerPasswordQuestion(Archive()), "Which pet?");
  ExpectClean(FNew);
}

TEST_F(TContainerPasswordTest, RefusedChangesLeaveTheArchiveAsItWas) {
  MakeAll(true);
  const std::string Quoted = "\"" + Archive() + "\"";
  const std::string Where = "TSingleFileSystem.ChangePassword - ";
  struct TRow {
    const char* What;
    std::function<void(TSingleFileSystem&)> Do;
    std::string Text;
  };
  const std::vector<TRow> Rows = {
      {"wrong old password", [&](TSingleFileSystem& S) { S.ChangePassword("wrong", FNew, "", ""); },
       kInvalidPassword + Quoted},
      {"empty new password", [&](TSingleFileSystem& S) { S.ChangePassword(kContainerPassword, "", "", ""); },
       Where + "the new password is empty."},
      {"long new password",
       [&](TSingleFileSystem& S) { S.ChangePassword(kContainerPassword, std::string(33, 'p'), "", ""); },
       "Password length should be shorter then 32"},
      {"long question",
       [&](TSingleFileSystem& S) { S.ChangePassword(kContainerPassword, FNew, std::string(101, 'q'), "a"); },
       "Question length should be shorter then 100"},
      {"remove with a wrong password", [&](TSingleFileSystem& S) { S.RemovePassword("wrong"); },
       kInvalidPassword + Quoted},
      {"add to a protected one", [&](TSingleFileSystem& S) { S.AddPassword(FNew, "", ""); },
       Where + "the container has a password already."},
  };
  // Reading a file writes its access time, in steps of two seconds: a slow
  // run must not cross one, so it is read once at a fixed time first.
  SetClock([] { return int64_t{1600000000} * 1000000; });
  {
    TSingleFileSystem S(Archive(), kModeReadWrite, kContainerPassword, "", "", 0);
    EXPECT_EQ(StreamGet(S, "readme.txt"), FTree.at("readme.txt"));
  }
  const std::vector<uint8_t> Raw = ReadFileBytes(Archive());
  for (const TRow& Row : Rows) {
    SCOPED_TRACE(Row.What);
    TSingleFileSystem S(Archive(), kModeReadWrite, kContainerPassword, "", "", 0);
    try {
      Row.Do(S);
      ADD_FAILURE() << "not refused";
    } catch (const Exception& E) {
      EXPECT_EQ(std::string(E.what()), Row.Text);
    }
    EXPECT_EQ(StreamGet(S, "readme.txt"), FTree.at("readme.txt"));
  }
  EXPECT_EQ(ReadFileBytes(Archive()), Raw);

  const std::string PlainPath = Archive("plain.sfs");
  { TSingleFileSystem S(PlainPath, kModeCreate, "", "", "", 0); }
  TSingleFileSystem S(PlainPath, kModeReadWrite, "", "", "", 0);
  for (auto Do : {std::function<void()>([&] { S.ChangePassword("", FNew, "", ""); }),
                  std::function<void()>([&] { S.RemovePassword(""); })}) {
    try {
      Do();
      ADD_FAILURE() << "a plain container took a password change";
    } catch (const Exception& E) {
      EXPECT_EQ(std::string(E.what()), Where + "the container has no password.");
    }
  }
}

TEST_F(TContainerPasswordTest, RemoveDeciphersAndAddEnciphersEveryPageButOwnPasswordFiles) {
  MakeAll(true);
  const auto Before = Contents(kContainerPassword);
  {
    TSingleFileSystem S(Archive(), kModeReadWrite, kContainerPassword, "", "", 0);
    S.RemovePassword(kContainerPassword);
    EXPECT_FALSE(S.Encrypted());
    EXPECT_EQ(StreamGet(S, "docs\\big.bin"), FTree.at("docs\\big.bin"));
  }
  std::vector<uint8_t> Raw = ReadFileBytes(Archive());
  EXPECT_EQ(Raw[kPartHeaderSize + kHdrEncrypted], 0);
  const TPasswordRecord Cleared = StoredRecord(Raw);
  EXPECT_TRUE(std::all_of(Cleared.begin(), Cleared.end(), [](uint8_t B) { return B == 0; }));
  EXPECT_TRUE(Contains(Raw, "PLAIN:big:1;"));
  EXPECT_FALSE(Contains(Raw, "PLAIN:locked:1;"));
  const std::map<uint8_t, int> PlainTypes = EncryptionTypes("");
  EXPECT_EQ(PlainTypes.count(1), 0u);
  EXPECT_GT(PlainTypes.at(0), 5);
  EXPECT_EQ(Contents(""), Before);
  ExpectClean("");

  {
    TSingleFileSystem S(Archive(), kModeReadWrite, "", "", "", 0);
    S.AddPassword(FNew, "", "");
    EXPECT_TRUE(S.Encrypted());
    EXPECT_EQ(S.PasswordQuestion(), "");
  }
  Raw = ReadFileBytes(Archive());
  EXPECT_FALSE(Contains(Raw, "PLAIN:"));
  const std::map<uint8_t, int> Types = EncryptionTypes(FNew);
  EXPECT_EQ(Types.count(0), 0u);
  EXPECT_GT(Types.at(1), 5);
  ExpectRefused(Archive(), "", kModeReadOnly);
  EXPECT_EQ(Contents(FNew), Before);
  ExpectClean(FNew);
}

}  // namespace
}  // namespace sfs
