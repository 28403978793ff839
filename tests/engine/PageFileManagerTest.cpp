/*
 * Checks a page file manager against the bytes it leaves on disk. The fixture makes, reopens and
 * patches one container under a temporary path, and the tests read that file raw and compare it
 * with offsets, checksums and page images worked out independently. Failures have two channels
 * that the tests keep apart: false with a code in LastError, or an exception whose exact text is
 * compared. A manager must be destroyed before its file is patched or reopened as a closed
 * container, hence the inner scopes and the resets. Faults and full disks come from a part file
 * factory handed to the constructor.
 */
#include "sfs/engine/PageFileManager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <vector>

#include "platform/Exception.h"
#include "support/ErrorText.h"
#include "support/FaultyFile.h"
#include "support/Oracles.h"
#include "support/TempDir.h"

namespace sfs {
namespace {

using TBytes = std::vector<uint8_t>;
// Each part file starts with 280 bytes of its own, which logical offsets leave out. Page n
// therefore lies at 280 + n * 4096 in a container of one part: page 3 at 12568.
constexpr int64_t kPartHeader = 280;
// The first 32 bytes of a page are its stored header, which leaves the 4064 data bytes used
// throughout.
constexpr int64_t kPage = 4096;

// FTemp belongs to the base class, so it is ready when FPath is initialised from it.
class PageFileManagerTest : public TTempDirTest {
 protected:
  std::string FPath = FTemp.File("c.sfs");

  std::unique_ptr<TPageFileManager> Create(int64_t MaxPartSize = 1 << 30, TPartFileFactory Factory = DefaultPartFile,
                                           int32_t PageSize = 4096, int32_t Extent = 8) {
    return std::make_unique<TPageFileManager>(FPath, kModeCreate, "", "", "", 0, PageSize, Extent, MaxPartSize,
                                              std::move(Factory));
  }
  // The part size is passed as -1, and page size and extent are still checked for range although
  // the values stored in the container win.
  std::unique_ptr<TPageFileManager> Open(uint16_t Mode = 2, int32_t PageSize = 4096, int32_t Extent = 8) {
    return std::make_unique<TPageFileManager>(FPath, Mode, "", "", "", 0, PageSize, Extent, -1);
  }
  // A closed container of 9 pages with page 2 written.
  void MakeNinePages() {
    // A new container already counts page 0, so adding 8 gives pages 0 to 8. M goes out of scope
    // at the end, which closes the file for the tests that read or patch it.
    auto M = Create();
    ASSERT_TRUE(M->AddPages(8));
    TPageRecord P;
    M->InitPage(P);
    P.PageType = kPageTypeUserData;
    std::memset(P.pData, 0x42, 4064);
    ASSERT_TRUE(M->WritePage(P, 2, -1));
  }
  // Sets a 32-bit header field in the stored header, restamping the checksum.
  void PatchHeaderField(size_t Offset, uint32_t Value, bool Restamp = true) {
    // The file is read and written back whole on each call, so several patches add up until the
    // test restores its good copy.
    TBytes B = ReadFileBytes(FPath);
    uint8_t* H = B.data() + kPartHeader;
    PutLe32(H + Offset, Value);
    // The checksum at offset 8 covers the 244 bytes from offset 12 to the end of the 256-byte
    // header, so it is computed after the value is in place. Without it a bad field would be
    // refused for its checksum and its own range check would go untested. The signature at offset
    // 0 lies outside the sum.
    if (Restamp) PutLe32(H + 8, XorChecksumOracle(H + 12, 244));
    WriteFileBytes(FPath, B);
  }
};

TEST_F(PageFileManagerTest, NewContainerBytes) {
  auto M = Create();
  M->FlushAll();
  TBytes B = ReadFileBytes(FPath);
  // 280 bytes of part header and 256 of container header; page 0 is not yet padded to a full page.
  ASSERT_EQ(B.size(), 536u);
  EXPECT_EQ(std::string(B.begin(), B.begin() + 8), "AAMVHFSS");
  EXPECT_EQ(Le32(B.data() + 8), 1u << 30);
  EXPECT_TRUE(std::all_of(B.begin() + 12, B.begin() + 280, [](uint8_t X) { return X == 0; }));

  const uint8_t* H = B.data() + kPartHeader;
  EXPECT_EQ(std::string(H, H + 8), "AASFSSGN");
  EXPECT_EQ(Le32(H + 8), XorChecksumOracle(H + 12, 244));
  struct Field {
    size_t Offset;
    uint32_t Value;
  };
  // Pairs of header offset and expected little-endian value. Offsets 16 and 20 hold the page size
  // and extent given to Create, 24 the first extent page, and 48 the page count, which starts at 1
  // because the header occupies page 0.
  const Field Fields[] = {{12, 0x40266666}, {16, 4096}, {20, 8}, {24, 1}, {28, 0}, {32, 0},
                          {36, 0},          {40, 0},    {44, 0}, {48, 1}};
  for (const Field& F : Fields) EXPECT_EQ(Le32(H + F.Offset), F.Value) << "offset " << F.Offset;
  EXPECT_TRUE(std::all_of(H + 52, H + 256, [](uint8_t X) { return X == 0; }));
  EXPECT_EQ(M->HostFile().GetSize(), 256) << "header only until the first AddPages";

  ASSERT_TRUE(M->AddPages(8));
  EXPECT_EQ(M->Header().PageCount, 9);
  // The first growth also fills page 0 up to full size: 9 * 4096 = 36864, not 256 + 8 * 4096.
  EXPECT_EQ(M->HostFile().GetSize(), 9 * kPage);
  // The count is taken as given and not rounded up to the extent of 8 pages.
  ASSERT_TRUE(M->AddPages(1));
  EXPECT_EQ(M->HostFile().GetSize(), 10 * kPage);
  B = ReadFileBytes(FPath);
  EXPECT_EQ(static_cast<int64_t>(B.size()), kPartHeader + 10 * kPage);
  EXPECT_EQ(Le32(B.data() + kPartHeader + 48), 10u);
  EXPECT_EQ(Le32(B.data() + kPartHeader + 8), XorChecksumOracle(B.data() + kPartHeader + 12, 244));
  EXPECT_FALSE(M->AddPages(0));
  // 10 + INT32_MAX does not fit a 32-bit page count, so the request must be refused before
  // anything grows.
  EXPECT_FALSE(M->AddPages(INT32_MAX));
  EXPECT_EQ(M->Header().PageCount, 10);
}

TEST_F(PageFileManagerTest, PageRecordsAndStoredPages) {
  auto M = Create();
  ASSERT_TRUE(M->AddPages(8));
  EXPECT_EQ(M->PageDataSize(), 4064);
  // The product must be formed in 64 bits; in 32 bits it would overflow from page 524288 on.
  EXPECT_EQ(M->PageOffset(INT32_MAX), int64_t{INT32_MAX} * 4096);

  TPageRecord P;
  // Stale values are planted first, to show that InitPage clears the link and the reserved bytes
  // but keeps a page type set before the call.
  P.NextPageNo = 5;
  P.Reserved.fill(9);
  P.PageType = kPageTypeDirectory;
  M->InitPage(P);
  EXPECT_EQ(P.NextPageNo, -1);
  EXPECT_EQ(P.PageType, kPageTypeDirectory);
  EXPECT_TRUE(std::all_of(P.Reserved.begin(), P.Reserved.end(), [](uint8_t X) { return X == 0; }));
  ASSERT_NE(P.pData, nullptr);
  EXPECT_TRUE(std::all_of(P.pData, P.pData + 4064, [](uint8_t X) { return X == 0; }));

  // Neighbouring bytes differ and the pattern repeats only after 256 bytes, so data shifted by a
  // few bytes does not compare equal.
  for (int I = 0; I < 4064; ++I) P.pData[I] = static_cast<uint8_t>(I * 31 + 7);
  const TBytes Plain(P.pData, P.pData + 4064);
  P.NextPageNo = 7;
  ASSERT_TRUE(M->WritePage(P, 3, -1));
  EXPECT_EQ(M->LastError(), 0);

  TBytes B = ReadFileBytes(FPath);
  const uint8_t* S = B.data() + kPartHeader + 3 * kPage;
  // Stored page header: next page number at 0, data checksum at 4, page type at 8, encryption type
  // at 9. Data begins at 32.
  EXPECT_EQ(Le32(S), 7u);
  EXPECT_EQ(Le32(S + 4), XorChecksumOracle(Plain.data(), 4064));
  EXPECT_EQ(S[8], kPageTypeDirectory);
  EXPECT_EQ(S[9], 0);
  EXPECT_EQ(S[10], 0);
  EXPECT_TRUE(std::all_of(S + 11, S + 32, [](uint8_t X) { return X == 0; }));
  EXPECT_EQ(TBytes(S + 32, S + kPage), Plain);

  TPageRecord Q;
  M->InitPage(Q);
  ASSERT_TRUE(M->ReadPage(Q, 3, -1));
  EXPECT_EQ(TBytes(Q.pData, Q.pData + 4064), Plain);
  EXPECT_EQ(Q.NextPageNo, 7);
  EXPECT_EQ(Q.DataChecksum, XorChecksumOracle(Plain.data(), 4064));

  // Header only: no data buffer needed.
  TPageRecord HeaderOnly;
  // A data size of 0 stops after the page header, so a record without a buffer is allowed. Asking
  // for data with that record throws instead of returning false.
  ASSERT_TRUE(M->ReadPage(HeaderOnly, 3, 0));
  EXPECT_EQ(HeaderOnly.NextPageNo, 7);
  EXPECT_EQ(ErrorText([&] { M->ReadPage(HeaderOnly, 3, -1); }), "TPageFileManager.ReadPage - pData is nil.");
  TPageFileManager::FreePage(Q);
  EXPECT_EQ(Q.pData, nullptr);
}

TEST_F(PageFileManagerTest, ChecksumTypes) {
  auto M = Create();
  ASSERT_TRUE(M->AddPages(8));
  struct Case {
    uint8_t Type;
    const char* Data;
    uint32_t Stored;  // worked out by hand (docs/format.md)
    bool CaughtWhenAltered;
  };
  // Type 0 XORs whole little-endian 32-bit words: the first eight bytes read as 1 and 2, and 1 ^ 2
  // = 3. A tail shorter than a word is left out.
  const Case Cases[] = {
      {0, "\x01\0\0\0\x02\0\0\0\x03", 3, true},  // the ninth byte does not count
      {1, "123456789", 0xBB3D, true},
      {7, "123456789", 0, false},  // no checksum
  };
  // Each case gets a page of its own, so a byte altered for one cannot disturb the next.
  int32_t PageNo = 1;
  for (const Case& C : Cases) {
    SCOPED_TRACE(int(C.Type));
    TPageRecord P;
    M->InitPage(P);
    P.ChecksumType = C.Type;
    std::memcpy(P.pData, C.Data, 9);
    ASSERT_TRUE(M->WritePage(P, PageNo, 9));
    const int64_t At = kPartHeader + PageNo * kPage;
    EXPECT_EQ(Le32(ReadFileBytes(FPath).data() + At + 4), C.Stored);
    ASSERT_TRUE(M->ReadPage(P, PageNo, 9));

    // Alter one stored data byte: caught before any deciphering.
    const uint8_t Flip[1] = {'x'};
    // The second data byte lies in the first word, so type 0 covers it, and 'x' differs from that
    // byte in every case.
    PatchFileBytes(FPath, At + 32 + 1, Flip);
    EXPECT_EQ(M->ReadPage(P, PageNo, 9), !C.CaughtWhenAltered);
    // A successful read resets the code: the last case expects 0 although the case before it left
    // -11.
    EXPECT_EQ(M->LastError(), C.CaughtWhenAltered ? -11 : 0);
    ++PageNo;
  }
}

TEST_F(PageFileManagerTest, PartialDataLeavesTheRestOfThePage) {
  auto M = Create();
  ASSERT_TRUE(M->AddPages(8));
  TPageRecord P;
  M->InitPage(P);
  std::memset(P.pData, 0xAB, 4064);
  ASSERT_TRUE(M->WritePage(P, 4, -1));
  std::memset(P.pData, 0xCD, 100);
  // Only the first 100 data bytes and a checksum over them are stored; bytes from 100 on keep the
  // earlier 0xAB.
  ASSERT_TRUE(M->WritePage(P, 4, 100));
  TBytes B = ReadFileBytes(FPath);
  const uint8_t* D = B.data() + kPartHeader + 4 * kPage + 32;
  EXPECT_EQ(D[99], 0xCD);
  EXPECT_EQ(D[100], 0xAB);
  EXPECT_TRUE(M->ReadPage(P, 4, 100));
  // A full read sums 25 words of 0xCD bytes and 991 words of 0xAB bytes. Both counts are odd, so
  // the result is 0xCDCDCDCD ^ 0xABABABAB = 0x66666666, while 0xCDCDCDCD is stored. A page must be
  // read with the size it was written with.
  EXPECT_FALSE(M->ReadPage(P, 4, -1)) << "the checksum covers the bytes written";
  EXPECT_EQ(M->LastError(), -11);
}

TEST_F(PageFileManagerTest, EncryptionTypes) {
  auto M = Create();
  ASSERT_TRUE(M->AddPages(8));
  TPageRecord P;
  M->InitPage(P);
  std::memset(P.pData, 0x11, 4064);
  const TBytes Before = ReadFileBytes(FPath);
  P.EncryptionType = 2;
  EXPECT_EQ(ErrorText([&] { M->WritePage(P, 1, -1); }), "TPageFileManager.EncodeBuffer - Unknown encryption type");
  // The unknown type must be noticed before the first byte goes out, or the page would be left
  // half changed.
  EXPECT_EQ(ReadFileBytes(FPath), Before);

  // A stored page of type 2: the checksum passes, deciphering cannot.
  P.EncryptionType = 0;
  ASSERT_TRUE(M->WritePage(P, 1, -1));
  const uint8_t Two[1] = {2};
  // Byte 9 of the page header is the encryption type. The checksum covers data only, so the
  // patched page still passes it and fails later, at deciphering.
  PatchFileBytes(FPath, kPartHeader + kPage + 9, Two);
  EXPECT_FALSE(M->ReadPage(P, 1, -1));
  EXPECT_EQ(M->LastError(), -12);
  EXPECT_TRUE(M->ReadPage(P, 1, -1, {}, true)) << "no decipher";

  // Type 1 runs the page cipher with the key given.
  const std::string Key = "0123456789abcdef0123456789abcdef";
  std::memset(P.pData, 0x22, 4064);
  P.EncryptionType = 1;
  ASSERT_TRUE(M->WritePage(P, 5, -1, Key));
  // WritePage enciphers in place. A caller that needs the plain data afterwards must keep a copy
  // or read the page again.
  EXPECT_NE(P.pData[0], 0x22) << "the caller's buffer stays enciphered";
  TPageRecord Q;
  M->InitPage(Q);
  ASSERT_TRUE(M->ReadPage(Q, 5, -1, Key));
  EXPECT_TRUE(std::all_of(Q.pData, Q.pData + 4064, [](uint8_t X) { return X == 0x22; }));
  // With the last argument true the stored bytes come back undeciphered, equal to what WritePage
  // left in P.
  ASSERT_TRUE(M->ReadPage(Q, 5, -1, Key, true));
  EXPECT_EQ(TBytes(Q.pData, Q.pData + 4064), TBytes(P.pData, P.pData + 4064));
}

TEST_F(PageFileManagerTest, ProtectedContainerKeysItsPages) {
  TBytes Plain(4064);
  for (size_t I = 0; I < Plain.size(); ++I) Plain[I] = static_cast<uint8_t>(I);
  std::string Key;
  {
    TPageFileManager M(FPath, kModeCreate, "secret", "", "", 0, 4096, 8, 1 << 30);
    EXPECT_EQ(M.Header().Encrypted, 1);
    // 32 key characters and a closing zero byte that counts towards the size.
    ASSERT_EQ(M.PageKey().size(), 33u);
    EXPECT_EQ(M.PageKey()[32], '\0');
    Key = M.PageKey();
    ASSERT_TRUE(M.AddPages(8));
    TPageRecord P;
    M.InitPage(P);
    P.EncryptionType = kEncryptionRijndael;
    std::copy(Plain.begin(), Plain.end(), P.pData);
    // No key is passed, so the page is enciphered with the manager's own key, derived from the
    // password.
    ASSERT_TRUE(M.WritePage(P, 1, -1));
  }
  const TBytes B = ReadFileBytes(FPath);
  EXPECT_EQ(B[kPartHeader + 224], 1);
  EXPECT_NE(TBytes(B.begin() + kPartHeader + kPage + 32, B.begin() + kPartHeader + 2 * kPage), Plain);

  struct Case {
    const char* Password;
    bool Readable;
  };
  for (const Case& C : {Case{"secret", true}, Case{"wrong", false}}) {
    SCOPED_TRACE(C.Password);
    TPageFileManager M(FPath, 2, C.Password, "", "", 0, 4096, 8, -1);
    // Opening succeeds with either password; only the derived key differs. The page checksum is no
    // help, since it is taken over the enciphered bytes.
    EXPECT_EQ(M.PageKey() == Key, C.Readable);
    TPageRecord P;
    M.InitPage(P);
    // A wrong key is not detected here: the pages decipher into garbage.
    ASSERT_TRUE(M.ReadPage(P, 1, -1));
    EXPECT_EQ(TBytes(P.pData, P.pData + 4064) == Plain, C.Readable);
  }
}

TEST_F(PageFileManagerTest, ShortAndOutOfRangePages) {
  MakeNinePages();
  auto M = Open();
  TPageRecord P;
  M->InitPage(P);
  struct Case {
    int32_t PageNo;
    bool Read;
    int32_t Code;
  };
  // Reads that find no page header give -7, refused writes -8. Pages 0 to 8 exist, so page 9
  // begins exactly where the stream ends.
  const Case Cases[] = {
      {9, true, -7},    // exactly at the end of the stream
      {-1, true, -7},   // never seeks before the start
      {0, false, -8},   // page 0 is the container header
      {-3, false, -8},
  };
  const TBytes Before = ReadFileBytes(FPath);
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.PageNo);
    EXPECT_FALSE(C.Read ? M->ReadPage(P, C.PageNo, -1) : M->WritePage(P, C.PageNo, -1));
    EXPECT_EQ(M->LastError(), C.Code);
  }
  EXPECT_EQ(ReadFileBytes(FPath), Before);
  // Page 11 would start beyond the end of the stream, and that throws, unlike page 9, which
  // returns false.
  EXPECT_EQ(ErrorText([&] { M->ReadPage(P, 11, -1); }), "TSFSHugeFile.Read - Stream read error.");

  // A file cut inside page 8's data.
  M.reset();
  TBytes Cut = ReadFileBytes(FPath);
  // Page 8 keeps its 32-byte header and 68 data bytes. A full read gets the header but too little
  // data, hence -9, while a read of 68 bytes still fits.
  Cut.resize(static_cast<size_t>(kPartHeader + 8 * kPage + 100));
  WriteFileBytes(FPath, Cut);
  M = Open();
  EXPECT_FALSE(M->ReadPage(P, 8, -1));
  EXPECT_EQ(M->LastError(), -9);
  EXPECT_TRUE(M->ReadPage(P, 8, 68));
}

TEST_F(PageFileManagerTest, PageAcrossTwoPartFilesIsOneTransferPerPart) {
  auto Plan = std::make_shared<TFaultPlan>();
  const int64_t MaxPart = kPartHeader + 2 * kPage + 100;  // page 2 begins 100 bytes before part 0 ends
  auto M = Create(MaxPart, FaultyPartFactory(Plan));
  ASSERT_TRUE(M->AddPages(8));
  TPageRecord P;
  M->InitPage(P);
  for (int I = 0; I < 4064; ++I) P.pData[I] = static_cast<uint8_t>(I ^ (I >> 8));
  const TBytes Plain(P.pData, P.pData + 4064);
  // Four different bytes, so a wrong byte order or a header stored in the wrong part would show.
  P.NextPageNo = 0x01020304;

  struct Case {
    int32_t PageNo;
    int Transfers;
  };
  for (const Case& C : {Case{2, 2}, Case{1, 1}}) {
    SCOPED_TRACE(C.PageNo);
    // The counter is cleared before each measured call, so transfers made by Create and AddPages
    // do not count. A page inside one part must take a single transfer, header and data together.
    Plan->Calls = 0;
    ASSERT_TRUE(M->WritePage(P, C.PageNo, -1));
    EXPECT_EQ(Plan->Calls, C.Transfers);
    Plan->Calls = 0;
    TPageRecord Q;
    M->InitPage(Q);
    ASSERT_TRUE(M->ReadPage(Q, C.PageNo, -1));
    EXPECT_EQ(Plan->Calls, C.Transfers);
    EXPECT_EQ(TBytes(Q.pData, Q.pData + 4064), Plain);
  }
  M.reset();
  // Part 0 ends with page 2's header and 68 data bytes; part 1 holds the rest.
  const TBytes Part0 = ReadFileBytes(FPath), Part1 = ReadFileBytes(FPath + "1");
  // MaxPart includes the part's own header: 280 + 8192 + 100 = 8572 bytes.
  ASSERT_EQ(static_cast<int64_t>(Part0.size()), MaxPart);
  EXPECT_EQ(Le32(Part0.data() + kPartHeader + 2 * kPage), 0x01020304u);
  EXPECT_EQ(TBytes(Part0.end() - 68, Part0.end()), TBytes(Plain.begin(), Plain.begin() + 68));
  // Part 1 has its own 280-byte header, then the remaining 4064 - 68 = 3996 data bytes.
  EXPECT_EQ(TBytes(Part1.begin() + kPartHeader, Part1.begin() + kPartHeader + 3996),
            TBytes(Plain.begin() + 68, Plain.end()));
}

TEST_F(PageFileManagerTest, OpeningErrors) {
  MakeNinePages();
  const std::string Folder = FTemp.File("folder");
  ASSERT_EQ(::mkdir(Folder.c_str(), 0755), 0);
  const std::string Plain = FTemp.File("plain.bin");
  WriteFileBytes(Plain, TBytes(600, 'z'));
  const std::string Stub = FTemp.File("stub.sfs");  // a part header and 100 bytes: no room for a header
  {
    TBytes B = ReadFileBytes(FPath);
    B.resize(static_cast<size_t>(kPartHeader + 100));
    WriteFileBytes(Stub, B);
  }
  struct Case {
    std::string Path;
    uint16_t Mode;
    int32_t PageSize, Extent;
    std::string Text;
  };
  // The numeric rows sit just outside the limits: 543 below the minimum of 544, one byte above 16
  // MiB, 65537 pages per extent. A missing file and a folder give the same text.
  const Case Cases[] = {
      {FTemp.File("missing.sfs"), 2, 4096, 8, "File '" + FTemp.File("missing.sfs") + "' not found"},
      {Folder, 2, 4096, 8, "File '" + Folder + "' not found"},
      {Plain, 2, 4096, 8, "File plain.bin has corrupted header."},
      {Stub, 2, 4096, 8, "TSFSHugeFile.ReadBuffer - Stream read error"},
      {FPath, 2, 543, 8, "TPageFileManager.Create - page size should be >= 544bytes ."},
      {FPath, 2, 4096, 0, "TPageFileManager.Create - extent page count should be >= 1 Page."},
      {FPath, kModeCreate, (16 << 20) + 1, 8, kPageSizeUnsupported},
      {FPath, kModeCreate, 4096, 65537, kExtentPageCountTooLarge},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Text);
    EXPECT_EQ(ErrorText([&] {
                TPageFileManager M(C.Path, C.Mode, "", "", "", 0, C.PageSize, C.Extent, -1);
              }),
              C.Text);
  }
  // The stored geometry rules when opening.
  auto M = Open(2, 8192, 3);
  EXPECT_EQ(M->Header().PageSize, 4096);
  EXPECT_EQ(M->Header().ExtentPageCount, 8);
  EXPECT_FALSE(M->ReadOnly());
  EXPECT_FALSE(M->Exclusive());
}

TEST_F(PageFileManagerTest, DamagedHeaderValues) {
  MakeNinePages();
  const TBytes Good = ReadFileBytes(FPath);
  struct Case {
    const char* Name;
    size_t Offset;
    uint32_t Value;
    bool Restamp;
    bool Opens;
  };
  // Values are restamped except where the checksum itself is under test, so each refusal comes
  // from the named field. Two rows open on purpose: neither the version nor a page size that is no
  // multiple of 4 is grounds for refusal.
  const Case Cases[] = {
      {"version alone", 12, 0x3F800000, true, true},
      {"checksum not fixed", 44, 1, false, false},
      {"signature", 0, 0x46534141 ^ 1, true, false},
      {"page size 543", 16, 543, true, false},
      {"page size not a multiple of 4", 16, 4098, true, true},
      {"page size 32 MiB", 16, 32u << 20, true, false},
      {"page size negative", 16, static_cast<uint32_t>(-4096), true, false},
      {"extent page count 0", 20, 0, true, false},
      {"extent page count huge", 20, 1u << 30, true, false},
      {"first extent page 0", 24, 0, true, false},
      {"first extent page beyond the pages", 24, 10, true, false},
      {"page count 0", 48, 0, true, false},
      {"GAM count negative", 28, static_cast<uint32_t>(-1), true, false},
      {"PFS count above the page count", 32, 10, true, false},
      {"directory pages beyond the file", 36, 9, true, true},
      {"directory records without pages", 44, 1, true, false},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    WriteFileBytes(FPath, Good);
    PatchHeaderField(C.Offset, C.Value, C.Restamp);
    // The first directory page is 0 in the good file, which is refused once directory pages exist,
    // so this row needs a valid start as well.
    if (C.Offset == 36) PatchHeaderField(40, 1);  // directory pages 1..9 of a 9-page file
    std::string Text = ErrorText([&] { Open(); });
    EXPECT_EQ(Text, C.Opens ? kNoErrorText : "TSingleFileSystem.LoadHeader - Invalid SFS file, header is corrupted.");
  }

  // Directory geometry: 7 records fit one 4096-byte page; its first page lies in the file.
  struct DirCase {
    int32_t Pages, First, Items;
    bool Opens;
  };
  // Two pages take up to 2 * 7 = 14 records, and an eighth record on one page is refused. The
  // first page must be 1 to 8 here, but is ignored when there are no directory pages, which is why
  // -5 opens.
  const DirCase Dirs[] = {{1, 1, 7, true}, {1, 1, 8, false}, {2, 5, 14, true}, {1, 0, 0, false},
                          {1, 9, 0, false}, {0, 0, 0, true},  {0, -5, 0, true}, {-1, 1, 0, false}};
  for (const DirCase& D : Dirs) {
    SCOPED_TRACE(::testing::Message() << D.Pages << " pages from " << D.First << ", " << D.Items << " records");
    WriteFileBytes(FPath, Good);
    PatchHeaderField(36, static_cast<uint32_t>(D.Pages));
    PatchHeaderField(40, static_cast<uint32_t>(D.First));
    PatchHeaderField(44, static_cast<uint32_t>(D.Items));
    EXPECT_EQ(ErrorText([&] { Open(); }) == kNoErrorText, D.Opens);
  }
  // A cut-back file: PageCount may pass the pages present, but pages in use may not.
  WriteFileBytes(FPath, Good);
  PatchHeaderField(48, 100);
  PatchHeaderField(36, 9);
  PatchHeaderField(40, 1);
  EXPECT_EQ(ErrorText([&] { Open(); }), kNoErrorText);
  // The limit is the 9 pages present in the file, not the claimed count of 100: 9 directory pages
  // pass and 10 do not.
  PatchHeaderField(36, 10);
  EXPECT_EQ(ErrorText([&] { Open(); }), "TSingleFileSystem.LoadHeader - Invalid SFS file, header is corrupted.");
}

TEST_F(PageFileManagerTest, ReadOnlyManagerNeverWrites) {
  MakeNinePages();
  const TBytes Before = ReadFileBytes(FPath);
  {
    auto M = Open(0);
    EXPECT_TRUE(M->ReadOnly());
    TPageRecord P;
    M->InitPage(P);
    ASSERT_TRUE(M->ReadPage(P, 2, -1));
    EXPECT_EQ(P.pData[4063], 0x42);
    // Only the copy in memory changes. The byte comparison after the scope covers SaveHeader,
    // FlushAll and the destructor together.
    M->Header().DIRItemCount = 5;
    M->SaveHeader();
    EXPECT_FALSE(M->WritePage(P, 2, -1));
    EXPECT_EQ(M->LastError(), -8);
    EXPECT_FALSE(M->AddPages(8));
    EXPECT_EQ(M->Header().PageCount, 9);
    M->FlushAll();
  }
  EXPECT_EQ(ReadFileBytes(FPath), Before);

  // Exclusive use keeps a second opener out.
  auto X = Open(2 | kModeExclusive);
  EXPECT_TRUE(X->Exclusive());
  // X must stay alive here, as it holds the file. The refused opener gets the same text as a file
  // with no valid part header.
  EXPECT_EQ(ErrorText([&] { Open(0); }), "File c.sfs has corrupted header.");
}

TEST_F(PageFileManagerTest, FullDiskFailsAddPagesWithoutChangingTheHeader) {
  auto Plan = std::make_shared<TFaultPlan>();
  // Room for exactly three pages: the first AddPages fills it to the last byte, and the next would
  // need eleven.
  Plan->RoomLimit = kPartHeader + 3 * kPage;
  auto M = Create(1 << 30, FaultyPartFactory(Plan));
  EXPECT_TRUE(M->AddPages(2));
  EXPECT_FALSE(M->AddPages(8));
  EXPECT_EQ(M->Header().PageCount, 3);
  M.reset();
  // Read again after closing, to show that the stored count did not move ahead of the file either.
  EXPECT_EQ(Le32(ReadFileBytes(FPath).data() + kPartHeader + 48), 3u);
}

// At every fault position each step fails through its own channel (false
// with its codes, or the exact text) and never reports success.
TEST_F(PageFileManagerTest, FaultsNeverReportSuccess) {
  const int64_t MaxPart = kPartHeader + 2 * kPage + 100;  // page 2 straddles parts 0 and 1
  // N is the transfer that fails. It rises until a whole run meets no fault, so every transfer of
  // the sequence gets its turn.
  for (int N = 1;; ++N) {
    SCOPED_TRACE(N);
    // Parts are named FPath, FPath1, FPath2 and so on. Nine pages in parts of 8292 usable bytes
    // need five, so twelve names clear whatever the last round left.
    for (int K = 0; K < 12; ++K) FileDelete(K == 0 ? FPath : FPath + std::to_string(K));
    auto Plan = std::make_shared<TFaultPlan>();
    Plan->FailAfter = N;
    // A step that meets the fault must fail, with one of its own codes.
    auto Step = [&](const char* Name, auto Call, std::initializer_list<int32_t> Codes, TPageFileManager& M) {
      // The fault count before and after the call tells whether this step met the fault. An empty
      // Codes list skips the check of LastError, as for AddPages.
      const int Before = Plan->Faults;
      const bool Ok = Call();
      if (Plan->Faults > Before) {
        EXPECT_FALSE(Ok) << Name << " reported success after fault " << N;
      }
      if (!Ok && Codes.size() > 0) {
        EXPECT_TRUE(std::find(Codes.begin(), Codes.end(), M.LastError()) != Codes.end()) << Name << " " << M.LastError();
      }
      return Ok;
    };
    std::unique_ptr<TPageFileManager> M;
    std::string Text;
    try {
      M = Create(MaxPart, FaultyPartFactory(Plan));
    } catch (const Exception& E) {
      Text = E.what();
    }
    // The constructor threw, so there is no manager to go on with. One fault in the plan shows
    // that no further transfer failed after the first.
    if (!M) {
      EXPECT_EQ(Text, "TSFSHugeFile.WriteBuffer - Stream write error");
      EXPECT_EQ(Plan->Faults, 1);
      continue;
    }
    if (Plan->Faults > 0) {
      // Only a read may be absorbed: the prefix scan when the new container is opened again.
      EXPECT_EQ(M->Header().PageCount, 1);
      EXPECT_TRUE(M->LoadHeader());
      continue;
    }
    TPageRecord P, Q;
    M->InitPage(P);
    M->InitPage(Q);
    std::memset(P.pData, 0x3C, 4064);
    // The chain stops at the first failing step, so LastError still belongs to that step when it
    // is checked. Page 2 crosses a part boundary and page 1 does not, which covers split and
    // single transfers.
    const bool Ok = Step("AddPages", [&] { return M->AddPages(8); }, {}, *M) &&
                    Step("WritePage 2", [&] { return M->WritePage(P, 2, -1); }, {-8, -10}, *M) &&
                    Step("WritePage 1", [&] { return M->WritePage(P, 1, -1); }, {-8, -10}, *M) &&
                    Step("ReadPage 2", [&] { return M->ReadPage(Q, 2, -1); }, {-7, -9}, *M) &&
                    Step("ReadPage 1", [&] { return M->ReadPage(Q, 1, -1); }, {-7, -9}, *M);
    if (Plan->Faults == 0) {
      EXPECT_TRUE(Ok);
      // Guards against a loop that ends at once because no faults were injected: at least eight
      // positions must have been tried.
      EXPECT_GT(N, 8);
      break;
    }
    EXPECT_FALSE(Ok);
    // Ends the test if faults never stop, since the loop has no bound of its own.
    ASSERT_LT(N, 100);
  }
}

}  // namespace
}  // namespace sfs
