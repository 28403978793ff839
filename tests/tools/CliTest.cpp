// End-to-end tests of the sfs program on archives made in the tests.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "CliRunner.h"
#include "crypto/Checksum.h"
#include "platform/LittleEndian.h"
#include "sfs/ContainerCheck.h"
#include "sfs/FileStream.h"
#include "sfs/SingleFileSystem.h"
#include "sfs/UserFileStream.h"
#include "sfs/engine/DirRecord.h"
#include "sfs/engine/PageFileManager.h"
#include "tools/sfs/PasswordSource.h"
#include "tools/sfs/Session.h"
#include "support/TempDir.h"
#include "tools/sfs/Io.h"

namespace sfs {
namespace {

namespace fs = std::filesystem;

const std::string kPassword = "correct horse";
// The text stops just before the file name. Tests append the archive's path in quotes and a
// newline to get the whole expected line.
const std::string kInvalidPassword = "TSingleFileSystem.Create - invalid password specified, file name = ";

// A file that cannot be read gives an empty string, as ReadFileBytes does. Tests that must tell a
// missing file from an empty one ask fs::exists or PathExists as well.
std::string ReadText(const std::string& Path) {
  const auto Bytes = ReadFileBytes(Path);
  return std::string(Bytes.begin(), Bytes.end());
}

void WriteText(const std::string& Path, const std::string& Text) {
  // Parent folders are made first because opening a file for writing does not create them. A test
  // can therefore name "src/docs/deep/note.txt" without any preparation.
  fs::create_directories(fs::path(Path).parent_path());
  WriteFileBytes(Path, std::span(reinterpret_cast<const uint8_t*>(Text.data()), Text.size()));
}

// A local time with even seconds, as the archive's two-second times keep it.
time_t LocalTime(int Year, int Month, int Day, int Hour, int Minute, int Second) {
  std::tm Tm{};
  // std::tm counts years from 1900 and months from 0, so June 2021 is stored as 121 and 5.
  Tm.tm_year = Year - 1900;
  Tm.tm_mon = Month - 1;
  Tm.tm_mday = Day;
  Tm.tm_hour = Hour;
  Tm.tm_min = Minute;
  Tm.tm_sec = Second;
  // A value of -1 lets mktime find out whether daylight saving time applies on that date. With a
  // fixed 0 the result could be an hour off in summer, and the time that ls prints would no longer
  // match the one asked for.
  Tm.tm_isdst = -1;
  return std::mktime(&Tm);
}

void SetModified(const std::string& Path, time_t When) {
  // The first entry is the access time and the second the modification time; both get the same
  // value with no nanoseconds. AT_SYMLINK_NOFOLLOW makes the call change a link itself, not the
  // file it points to.
  const timespec Times[2] = {{When, 0}, {When, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, Path.c_str(), Times, AT_SYMLINK_NOFOLLOW), 0) << Path;
}

time_t ModifiedOf(const std::string& Path) {
  struct stat St{};
  return ::stat(Path.c_str(), &St) == 0 ? St.st_mtime : -1;
}

// Visits the live directory records in the stored directory pages; a record
// that Visit changes (it returns true) is written back and the walk ends.
template <class TVisit>
bool VisitRecordsOnDisk(const std::string& Archive, TVisit Visit) {
  // Works on directory pages through the page manager, one layer below TSingleFileSystem, so
  // records can be given names that the normal calls were not asked to accept. The manager is
  // opened for writing even when Visit changes nothing, and with empty passwords, so this serves
  // archives without a password.
  TPageFileManager Pfm(Archive, kModeReadWrite, "", "", "", 0);
  const TContainerHeader& H = Pfm.Header();
  // The division rounds down: a page holds whole records and the rest of it is unused. Data is
  // sized to that whole number of records, and the same byte count is passed to ReadPage and
  // WritePage.
  const int32_t PerPage = Pfm.PageDataSize() / static_cast<int32_t>(kDirRecordSize);
  std::vector<uint8_t> Data(static_cast<size_t>(PerPage) * kDirRecordSize);
  TPageRecord Page;
  // Page only points to Data, which is filled anew for each page. A record has to be dealt with
  // before the next read replaces it.
  Page.pData = Data.data();
  int32_t PageNo = H.FirstDIRPageNo;
  int32_t Seen = 0;
  for (int32_t I = 0; I < H.DIRPageCount; ++I) {
    if (!Pfm.ReadPage(Page, PageNo, static_cast<int32_t>(Data.size()))) return false;
    // Seen runs on across pages and counts deleted slots too, because DIRItemCount is compared
    // with slots and not with live records. It stops the walk inside the last page, where the
    // slots after the last item hold no records.
    for (int32_t S = 0; S < PerPage && Seen < H.DIRItemCount; ++S, ++Seen) {
      // Slot is a view into Data, not a copy. R is the decoded copy that Visit may change;
      // encoding it back into Slot changes the page buffer, and WritePage then stores the whole
      // page.
      auto Slot = std::span<uint8_t, kDirRecordSize>(Data.data() + S * kDirRecordSize, kDirRecordSize);
      TDirRecord R;
      DecodeDirRecord(Slot, R);
      if (R.Deleted == 0 && Visit(R)) {
        EncodeDirRecord(R, Slot);
        return Pfm.WritePage(Page, PageNo, static_cast<int32_t>(Data.size()));
      }
    }
    // Directory pages form a chain and need not lie side by side: the next number comes from the
    // page just read, so this must come after the loop over its slots.
    PageNo = Page.NextPageNo;
  }
  // The result is true both when a record was changed and written and when the walk ended with no
  // change. A caller that has to know which it was keeps its own flag, as RenameRecordOnDisk does.
  return true;
}

// Renames a directory record in the stored directory pages, the way a
// hostile archive could name its entries; the container indexes names only
// in memory, so the next opening sees the new name.
void RenameRecordOnDisk(const std::string& Archive, const std::string& From, const std::string& To) {
  bool Found = false;
  ASSERT_TRUE(VisitRecordsOnDisk(Archive, [&](TDirRecord& R) {
    // The comparison is by exact bytes of the record's own name, without its folder. The walk ends
    // at the first match, so when two records share a name, just the first one met is renamed.
    if (RecordName(R) != From) return false;
    SetRecordName(R, To);
    // The assignment also yields true, which tells the walk to write the record back and stop.
    return Found = true;
  }));
  ASSERT_TRUE(Found) << "no record named " << From;
}

// The Name fields of the live records, as stored.
std::set<std::string> RecordNamesOnDisk(const std::string& Archive) {
  std::set<std::string> Names;
  // The callback returns false each time, so no page is written and the walk goes through all live
  // records. A set drops repeated names and sorts the rest by byte value, which lets tests compare
  // without knowing the record order.
  EXPECT_TRUE(VisitRecordsOnDisk(Archive, [&](TDirRecord& R) {
    Names.insert(std::string(RecordName(R)));
    return false;
  }));
  return Names;
}

// Base of the end-to-end tests. Each test gets a fresh folder from TTempDirTest, keeps its main
// archive there as a.sfs, and runs the real program through Sfs, MustRun or Cat. Sfs hands back
// the result for the test to judge, while the other two also expect exit code 0.
class CliTest : public TTempDirTest {
 protected:
  // Some tests run from inside their folder; it is removed afterwards.
  void TearDown() override { EXPECT_EQ(::chdir("/"), 0) << std::strerror(errno); }

  std::string Archive() const { return FTemp.File("a.sfs"); }
  std::string Disk(const std::string& Name) const { return FTemp.File(Name); }

  TRunResult Sfs(std::vector<std::string> Args, const std::map<std::string, std::string>& Env = {}) {
    return RunSfs(Args, Env);
  }

  // For steps that must succeed before the test proper. ASSERT_EQ leaves this helper and not the
  // calling test, so after a failure the test goes on and later expectations may fail as a
  // consequence; the first message, with the full command line, is the one to read.
  void MustRun(std::vector<std::string> Args, const std::map<std::string, std::string>& Env = {}) {
    const TRunResult R = RunSfs(Args, Env);
    ASSERT_EQ(R.Code, 0) << Join(Args) << "\nstdout: " << R.Out << "\nstderr: " << R.Err;
  }

  static std::string Join(const std::vector<std::string>& Args) {
    std::string Text = "sfs";
    for (const auto& A : Args) Text += " " + A;
    return Text;
  }

  // Reads one entry of the main archive back through the program. It uses EXPECT and returns the
  // output even when the command fails, so a caller comparing contents then reports a second
  // failure. Tests that expect cat to fail call Sfs instead.
  std::string Cat(const std::string& Path, const std::map<std::string, std::string>& Env = {}) {
    const TRunResult R = RunSfs({"cat", Archive(), Path}, Env);
    EXPECT_EQ(R.Code, 0) << R.Err;
    return R.Out;
  }

  // Makes a small source tree below "src" and returns the paths of its files.
  void MakeTree() {
    WriteText(Disk("src/readme.txt"), "read me\n");
    // At 20000 bytes this file spans several 4096-byte pages, while the others fit in one. With
    // the nested folder, the dot folder, the empty file and the empty folder, the tree covers the
    // shapes that add, ls and extract have to keep apart.
    WriteText(Disk("src/docs/guide.txt"), std::string(20000, 'g'));
    WriteText(Disk("src/docs/deep/note.txt"), "deep note");
    WriteText(Disk("src/.hidden/secret.txt"), "hidden");
    WriteText(Disk("src/empty.bin"), "");
    fs::create_directories(Disk("src/emptydir"));
  }
};

TEST_F(CliTest, CreateAddListExtractRoundTrip) {
  MakeTree();
  // The seconds are even because the archive keeps times in steps of two seconds. An odd value
  // such as 31 could not come back unchanged.
  const time_t When = LocalTime(2021, 6, 15, 10, 20, 30);
  for (const char* F : {"readme.txt", "docs/guide.txt", "docs/deep/note.txt", ".hidden/secret.txt", "empty.bin"})
    SetModified(Disk("src/") + F, When);
  ::chmod(Disk("src/readme.txt").c_str(), 0444);

  MustRun({"create", Archive(), "--method", "zlib"});
  // add stores a relative path as given, so it runs from the folder above src for the entries to
  // begin with "src/".
  ASSERT_EQ(::chdir(FTemp.Path().c_str()), 0);
  MustRun({"add", Archive(), "src"});

  const TRunResult List = Sfs({"ls", Archive(), "-R"});
  ASSERT_EQ(List.Code, 0) << List.Err;
  // The whole listing is compared, not parts of it, so the test also fixes the order, the slash
  // after folders, and that the dot folder and the empty folder are listed like the rest.
  EXPECT_EQ(List.Out,
            "src/\n"
            "src/.hidden/\n"
            "src/.hidden/secret.txt\n"
            "src/docs/\n"
            "src/docs/deep/\n"
            "src/docs/deep/note.txt\n"
            "src/docs/guide.txt\n"
            "src/empty.bin\n"
            "src/emptydir/\n"
            "src/readme.txt\n");

  // The long listing has to show the original size, the method and the local time. The method is
  // searched with a space on each side, so that "zlib-fast" would not pass for "zlib".
  const TRunResult Long = Sfs({"ls", Archive(), "src/docs", "-l"});
  ASSERT_EQ(Long.Code, 0) << Long.Err;
  EXPECT_NE(Long.Out.find("20000"), std::string::npos) << Long.Out;
  EXPECT_NE(Long.Out.find(" zlib "), std::string::npos) << Long.Out;
  EXPECT_NE(Long.Out.find("2021-06-15 10:20:30"), std::string::npos) << Long.Out;

  MustRun({"extract", Archive(), "-C", Disk("out")});
  for (const char* F : {"readme.txt", "docs/guide.txt", "docs/deep/note.txt", ".hidden/secret.txt", "empty.bin"}) {
    SCOPED_TRACE(F);
    // Contents and modification times are both compared, because a file could be extracted
    // correctly and still carry the time of the extraction.
    EXPECT_EQ(ReadText(Disk("out/src/") + F), ReadText(Disk("src/") + F));
    EXPECT_EQ(ModifiedOf(Disk("out/src/") + F), When);
  }
  EXPECT_TRUE(fs::is_directory(Disk("out/src/emptydir")));
  // The read-only attribute comes back as a file without write permission.
  struct stat St{};
  ASSERT_EQ(::stat(Disk("out/src/readme.txt").c_str(), &St), 0);
  // 0222 covers the write bits of owner, group and others; all three have to be off. The source
  // file was set to 0444 before it was added.
  EXPECT_EQ(St.st_mode & 0222, 0u);

  const TRunResult Check = Sfs({"check", Archive()});
  EXPECT_EQ(Check.Code, 0) << Check.Out << Check.Err;
  EXPECT_NE(Check.Out.find("no findings"), std::string::npos);
}

TEST_F(CliTest, EveryMethodStoresAndReadsBack) {
  MustRun({"create", Archive()});
  std::string Data;
  // Seventeen different lines repeat 3000 times, so the text shrinks under any of the compressing
  // methods and takes up several pages.
  for (int I = 0; I < 3000; ++I) Data += "line " + std::to_string(I % 17) + " of text\n";
  WriteText(Disk("data.txt"), Data);
  const char* Methods[] = {"none",       "zlib-fast", "zlib",   "zlib-best", "ppm-fast",
                           "ppm",        "ppm-best",  "bzip2-fast", "bzip2", "bzip2-best"};
  for (const char* Method : Methods) {
    SCOPED_TRACE(Method);
    // The method's name is also the target folder. The ten copies of data.txt therefore do not
    // collide in the one archive, and the final check covers all methods together.
    MustRun({"add", Archive(), Disk("data.txt"), "--to", Method, "--method", Method});
    EXPECT_EQ(Cat(std::string(Method) + "/data.txt"), Data);
    const TRunResult Json = Sfs({"ls", Archive(), Method, "--json"});
    // Reading the data back would succeed whichever method had been used. The listing shows that
    // the one asked for was really stored; the closing quote keeps "zlib" from matching
    // "zlib-fast".
    EXPECT_NE(Json.Out.find("\"method\": \"" + std::string(Method) + "\""), std::string::npos) << Json.Out;
  }
  EXPECT_EQ(Sfs({"check", Archive()}).Code, 0);
}

TEST_F(CliTest, WhatTheDefaultCannotShrinkByAPageIsStoredAsItIs) {
  // The archive's default is zlib, and add is first run without --method, so the program may fall
  // back to plain storage. Text comes to 12460 bytes, which is four pages of 4064 data bytes, and
  // compresses to fewer. The first 3000 bytes need one page in either form, so compressing them
  // gains nothing.
  MustRun({"create", Archive(), "--method", "zlib"});
  std::string Text;
  for (int I = 0; I < 2000; ++I) Text += "row " + std::to_string(I % 13) + "\n";
  std::string Noise(20000, '\0');
  uint32_t X = 1;
  // A simple generator whose top byte is used. From X = 1 the first step gives 1103527590, and
  // shifted right by 24 bits that is 65, the letter A. The bytes are the same on each run but have
  // no pattern that zlib could use.
  for (char& C : Noise) C = static_cast<char>((X = X * 1103515245u + 12345u) >> 24);
  WriteText(Disk("small.txt"), Text.substr(0, 3000));
  WriteText(Disk("large.txt"), Text);
  WriteText(Disk("noise.bin"), Noise);
  WriteText(Disk("trap.bin"), "AACS" + std::string(300, 'x'));
  MustRun({"add", Archive(), Disk("small.txt"), Disk("large.txt"), Disk("noise.bin"), Disk("trap.bin")});
  // The same small file again, now with the method named on the command line. A named method is
  // obeyed even where it saves no page, so this copy is expected as zlib while the first one is
  // "none".
  MustRun({"add", Archive(), Disk("small.txt"), "--to", "asked", "--method", "zlib"});
  const struct {
    const char* Path;
    const char* Method;
  } kCases[] = {{"small.txt", "none"}, {"large.txt", "zlib"}, {"noise.bin", "none"},
                {"trap.bin", "zlib"},  // plain, it would read back as a compressed file
                {"asked/small.txt", "zlib"}};
  for (const auto& C : kCases) {
    SCOPED_TRACE(C.Path);
    const TRunResult Json = Sfs({"ls", Archive(), C.Path, "--json"});
    EXPECT_NE(Json.Out.find("\"method\": \"" + std::string(C.Method) + "\""), std::string::npos) << Json.Out;
  }
  // However the files are stored, cat must return the original bytes. Plain storage and
  // compression are both exercised here.
  EXPECT_EQ(Cat("small.txt"), Text.substr(0, 3000));
  EXPECT_EQ(Cat("large.txt"), Text);
  EXPECT_EQ(Cat("noise.bin"), Noise);
  EXPECT_EQ(Sfs({"check", Archive()}).Code, 0);
}

// Text without the lines and JSON members that hold times.
std::string WithoutTimes(const std::string& Text) {
  std::string Out;
  size_t At = 0;
  while (At < Text.size()) {
    size_t End = Text.find('\n', At);
    // End points just past the newline, or at the end of the text when the last line has none.
    // Each piece keeps its newline, so the lines that stay can be joined again unchanged.
    End = End == std::string::npos ? Text.size() : End + 1;
    std::string Line = Text.substr(At, End - At);
    At = End;
    for (const char* Key : {"\"created\": \"", "\"modified\": \"", "\"accessed\": \""}) {
      // The member is cut from its key to the quote that closes the value: `"modified":
      // "2021-06-15 10:20:30", "size": 5` becomes `, "size": 5`. The search starts over after each
      // cut because the line has become shorter. With no closing quote, the rest of the line goes.
      for (size_t K = Line.find(Key); K != std::string::npos; K = Line.find(Key)) {
        const size_t Close = Line.find('"', K + std::strlen(Key));
        Line.erase(K, Close == std::string::npos ? std::string::npos : Close + 1 - K);
      }
    }
    // Lines of the plain info text that speak of a time are dropped whole. This comes after the
    // JSON members are cut, so a JSON line with other values on it is kept.
    if (Line.find("time") == std::string::npos && Line.find("Time") == std::string::npos) Out += Line;
  }
  return Out;
}

TEST_F(CliTest, ThreadsStoreWhatOneThreadStores) {
  // Small files are prepared several at once, large ones have their blocks
  // compressed on the pool: the listing (stored sizes, methods) and the
  // space used must be those of a run on one thread.
  MakeTree();
  // The text is about 712,000 bytes long, against a few thousand for most of the tree. One run of
  // add thus takes both routes, small files prepared side by side and a large one split into
  // blocks.
  std::string Text;
  for (int I = 0; I < 90000; ++I) Text += "line " + std::to_string(I % 101) + "\n";  // two bzip2 blocks
  WriteText(Disk("src/big/text.txt"), Text);
  std::string Noise(9000, '\0');
  uint32_t X = 3;
  for (char& C : Noise) C = static_cast<char>((X = X * 1103515245u + 12345u) >> 24);
  WriteText(Disk("src/noise.bin"), Noise);
  std::string Listings[2];
  for (int Run = 0; Run < 2; ++Run) {
    const std::string A = Disk("t" + std::to_string(Run) + ".sfs");
    MustRun({"create", A, "--method", "bzip2-fast"});
    // Run 0 uses one thread and gives the reference; run 1 uses three. Each has its own archive,
    // made with the same method.
    MustRun({"--threads", Run == 0 ? "1" : "3", "add", A, Disk("src")});
    const TRunResult List = Sfs({"ls", A, "-R", "--json"});
    const TRunResult Info = Sfs({"info", A});
    // Times of the entries differ between runs; sizes, stored sizes and methods may not.
    std::string InfoText = WithoutTimes(Info.Out);
    // The two archives are called t0.sfs and t1.sfs, and info prints the path. It is cut out,
    // since the texts would differ by it alone.
    for (size_t K = InfoText.find(A); K != std::string::npos; K = InfoText.find(A)) InfoText.erase(K, A.size());
    Listings[Run] = WithoutTimes(List.Out) + InfoText;
    EXPECT_EQ(Sfs({"check", A}).Code, 0);
    const TRunResult Back = Sfs({"cat", A, "src/big/text.txt"});
    // The texts are compared inside EXPECT_TRUE, so a mismatch prints the command's error output
    // instead of two very long strings.
    EXPECT_TRUE(Back.Out == Text) << Back.Err;
  }
  EXPECT_EQ(Listings[0], Listings[1]);
  // Shows that the listings really hold stored sizes. Two empty or failed listings would also be
  // equal to each other and would let the comparison above pass.
  EXPECT_NE(Listings[0].find("\"stored_size\""), std::string::npos) << Listings[0];
}

TEST_F(CliTest, AddStoresRelativePathsAsGivenAndOthersUnderTheirLastName) {
  MakeTree();
  MustRun({"create", Archive()});
  ASSERT_EQ(::chdir(Disk("src").c_str()), 0);
  // Three kinds of source in one command, run from inside src. The plain relative path keeps its
  // folders (docs/deep/note.txt), the path that begins with ".." is stored as readme.txt, and the
  // absolute folder as .hidden with its contents. --to puts all of them below base.
  MustRun({"add", Archive(), "docs/deep/note.txt", "../src/readme.txt", Disk("src/.hidden"), "--to", "base"});
  const TRunResult List = Sfs({"ls", Archive(), "-R"});
  EXPECT_EQ(List.Out,
            "base/\n"
            "base/.hidden/\n"
            "base/.hidden/secret.txt\n"
            "base/docs/\n"
            "base/docs/deep/\n"
            "base/docs/deep/note.txt\n"
            "base/readme.txt\n");
}

TEST_F(CliTest, ExistingEntriesFollowThePolicy) {
  MustRun({"create", Archive()});
  WriteText(Disk("f.txt"), "first");
  MustRun({"add", Archive(), Disk("f.txt")});
  WriteText(Disk("f.txt"), "second");

  // Without a policy flag an existing entry is refused with exit code 1, the code for a single
  // entry that failed while the command itself could run. The old contents must still be there
  // afterwards.
  const TRunResult Refused = Sfs({"add", Archive(), Disk("f.txt")});
  EXPECT_EQ(Refused.Code, 1);
  EXPECT_NE(Refused.Err.find("f.txt: exists in the archive; use --overwrite or --skip-existing"), std::string::npos)
      << Refused.Err;
  EXPECT_EQ(Cat("f.txt"), "first");

  MustRun({"add", Archive(), Disk("f.txt"), "--skip-existing"});
  EXPECT_EQ(Cat("f.txt"), "first");
  MustRun({"add", Archive(), Disk("f.txt"), "--overwrite"});
  EXPECT_EQ(Cat("f.txt"), "second");
  // The two flags contradict each other, so this is an error in the command line and gives exit
  // code 2 before any entry is looked at.
  EXPECT_EQ(Sfs({"add", Archive(), Disk("f.txt"), "--overwrite", "--skip-existing"}).Code, 2);
}

TEST_F(CliTest, AddCreateMakesAMissingArchiveAndOnlyThen) {
  WriteText(Disk("f.txt"), "first");
  const TRunResult Refused = Sfs({"add", Archive(), Disk("f.txt")});
  EXPECT_EQ(Refused.Code, 2);
  // The path appears twice: once as the prefix of the tool's own line and once inside the message.
  // The file must not have been made by the failed attempt either.
  EXPECT_EQ(Refused.Err, "sfs: " + Archive() + ": File '" + Archive() + "' not found; use --create to make it\n");
  EXPECT_FALSE(fs::exists(Archive()));

  MustRun({"add", "--create", Archive(), Disk("f.txt")});
  EXPECT_EQ(Cat("f.txt"), "first");
  const TRunResult Info = Sfs({"info", Archive(), "--json"});
  EXPECT_NE(Info.Out.find("\"none\""), std::string::npos) << Info.Out;  // create's default method

  // An archive that exists is added to, not made again.
  WriteText(Disk("g.txt"), "second");
  // --create on an archive that is already there must keep f.txt. If it made the archive anew, the
  // next line would find nothing to read.
  MustRun({"add", "--create", Archive(), Disk("g.txt")});
  EXPECT_EQ(Cat("f.txt"), "first");
  EXPECT_EQ(Cat("g.txt"), "second");
  EXPECT_EQ(Sfs({"check", Archive()}).Code, 0);
}

TEST_F(CliTest, AddExcludesByNameAndByPathBelowTheSource) {
  MakeTree();
  ASSERT_EQ(::chdir(FTemp.Path().c_str()), 0);
  struct TCase {
    std::vector<std::string> Patterns;
    std::string Listed;  // ls -R afterwards
  };
  // Each case lists what is left of the tree. "*.txt" removes files and leaves their folders, even
  // docs/deep, which is then empty. A folder that matches is left out with its contents, as with
  // "docs". In the case with "empty?*", the question mark needs one more character, which both
  // empty.bin and emptydir have.
  const TCase Cases[] = {
      {{"*.txt"}, "src/\nsrc/.hidden/\nsrc/docs/\nsrc/docs/deep/\nsrc/empty.bin\nsrc/emptydir/\n"},
      {{"docs"}, "src/\nsrc/.hidden/\nsrc/.hidden/secret.txt\nsrc/empty.bin\nsrc/emptydir/\nsrc/readme.txt\n"},
      {{"docs/deep"},
       "src/\nsrc/.hidden/\nsrc/.hidden/secret.txt\nsrc/docs/\nsrc/docs/guide.txt\nsrc/empty.bin\nsrc/emptydir/\n"
       "src/readme.txt\n"},
      // "*" crosses "/" in a path, as in tar.
      {{"docs/*.txt"}, "src/\nsrc/.hidden/\nsrc/.hidden/secret.txt\nsrc/docs/\nsrc/docs/deep/\nsrc/empty.bin\n"
                       "src/emptydir/\nsrc/readme.txt\n"},
      {{".*", "empty?*"}, "src/\nsrc/docs/\nsrc/docs/deep/\nsrc/docs/deep/note.txt\nsrc/docs/guide.txt\n"
                          "src/readme.txt\n"},
      {{"[de]*", "read??.txt"}, "src/\nsrc/.hidden/\nsrc/.hidden/secret.txt\n"},
      {{"src"}, ""},  // the source itself, by its name
      {{"src/*"}, "src/\nsrc/.hidden/\nsrc/.hidden/secret.txt\nsrc/docs/\nsrc/docs/deep/\nsrc/docs/deep/note.txt\n"
                  "src/docs/guide.txt\nsrc/empty.bin\nsrc/emptydir/\nsrc/readme.txt\n"},  // paths are below it
  };
  for (const TCase& C : Cases) {
    std::vector<std::string> Args = {"add", Archive(), "src"};
    // Each pattern gets an --exclude of its own, so the option has to work when it is given more
    // than once.
    for (const std::string& P : C.Patterns) Args.insert(Args.end(), {"--exclude", P});
    SCOPED_TRACE(Join(Args));
    // --force replaces the archive of the case before with an empty one. Otherwise the second case
    // would meet existing entries and be refused.
    MustRun({"create", "--force", Archive()});
    MustRun(Args);
    EXPECT_EQ(Sfs({"ls", Archive(), "-R"}).Out, C.Listed);
  }

  // An excluded folder is not read: a name below it that the archive refuses says nothing.
  WriteText(Disk("src/docs/bad\\name"), "x");
  MustRun({"create", "--force", Archive()});
  // On Linux a backslash is an ordinary character in a file name, but the archive uses it between
  // folders and refuses the name. With docs excluded, the run must not even mention it. The later
  // run without --exclude passes --skip-existing, so that the refused name is the one reason for
  // its exit code 1.
  const TRunResult Quiet = Sfs({"add", Archive(), "src", "--exclude", "docs"});
  EXPECT_EQ(Quiet.Code, 0);
  EXPECT_EQ(Quiet.Err, "");
  EXPECT_EQ(Sfs({"add", Archive(), "src", "--skip-existing"}).Code, 1);  // and not excluded, it is refused
}

TEST_F(CliTest, ExtractKeepsOrReplacesFilesOnDisk) {
  MustRun({"create", Archive()});
  WriteText(Disk("in/old.txt"), "archived");
  WriteText(Disk("in/new.txt"), "new");
  ASSERT_EQ(::chdir(Disk("in").c_str()), 0);
  MustRun({"add", Archive(), "old.txt", "new.txt"});
  struct TCase {
    std::vector<std::string> Flags;
    std::string Old;  // old.txt afterwards
  };
  // The first two cases show that extract replaces files on disk by default, so --overwrite just
  // says so explicitly. The two with --keep-existing leave old.txt as it was and still write
  // new.txt, which is missing on disk.
  for (const TCase& C : {TCase{{}, "archived"}, TCase{{"--overwrite"}, "archived"},
                         TCase{{"--keep-existing"}, "on disk"}, TCase{{"--keep-existing", "-v"}, "on disk"}}) {
    std::vector<std::string> Args = {"extract", Archive(), "-C", Disk("out")};
    Args.insert(Args.end(), C.Flags.begin(), C.Flags.end());
    SCOPED_TRACE(Join(Args));
    // The target is rebuilt for each case, with an old.txt that differs from the archived one and
    // no new.txt. Files left by the case before would hide what this case does.
    fs::remove_all(Disk("out"));
    WriteText(Disk("out/old.txt"), "on disk");
    const TRunResult R = Sfs(Args);
    EXPECT_EQ(R.Code, 0);
    EXPECT_EQ(R.Err, "");  // a file left is not worth a word
    EXPECT_EQ(ReadText(Disk("out/old.txt")), C.Old);
    EXPECT_EQ(ReadText(Disk("out/new.txt")), "new");
  }
  // After the loop both files are on disk, so there is nothing to extract, and -v names entries
  // that are written, not those left alone.
  EXPECT_EQ(Sfs({"extract", Archive(), "--keep-existing", "-v", "-C", Disk("out")}).Out, "");
  // The flags exclude each other, as --overwrite and --skip-existing do for add, and this is
  // likewise a usage error with code 2.
  EXPECT_EQ(Sfs({"extract", Archive(), "-C", Disk("out"), "--keep-existing", "--overwrite"}).Code, 2);
}

// -v tells each entry as ls shows it; -n tells the same and leaves the archive and the disk as they were.
TEST_F(CliTest, DryRunTellsWhatVerboseTellsAndChangesNothing) {
  MakeTree();
  WriteText(Disk("src/Größe.xml"), "umlaut");
  MustRun({"create", Archive(), "--method", "zlib"});
  ASSERT_EQ(::chdir(FTemp.Path().c_str()), 0);
  // The order in which add and extract tell their entries: a folder comes before what it holds,
  // because it has to exist first.
  const std::string Tree =
      "src/\nsrc/.hidden/\nsrc/.hidden/secret.txt\nsrc/Größe.xml\nsrc/docs/\nsrc/docs/deep/\n"
      "src/docs/deep/note.txt\nsrc/docs/guide.txt\nsrc/empty.bin\nsrc/emptydir/\nsrc/readme.txt\n";
  // The order for rm is the reverse: a folder comes after its contents, since it can be removed
  // only once it is empty. So src/docs/deep/note.txt is told before src/docs/deep/, and src/ comes
  // last.
  const std::string Removed =
      "src/docs/deep/note.txt\nsrc/.hidden/secret.txt\nsrc/docs/deep/\nsrc/docs/guide.txt\nsrc/.hidden/\n"
      "src/Größe.xml\nsrc/docs/\nsrc/empty.bin\nsrc/emptydir/\nsrc/readme.txt\nsrc/\n";
  struct TCase {
    std::vector<std::string> Args;  // -n or -v follows
    std::string Told;
  };
  // The cases build on each other: the first real run fills the archive and the later ones read or
  // change it. In the first rm case note.txt is named by itself and again through src. It is told
  // once, and then the list goes on from src/.hidden/secret.txt.
  const TCase Cases[] = {
      {{"add", Archive(), "src"}, Tree},
      {{"add", Archive(), "src", "--overwrite"}, Tree},
      {{"extract", Archive(), "-C", Disk("out")}, Tree},
      {{"extract", Archive(), "src/docs/deep", "-C", Disk("out")}, "src/docs/deep/\nsrc/docs/deep/note.txt\n"},
      {{"rm", "-r", Archive(), "src/docs/deep/note.txt", "src"},
       "src/docs/deep/note.txt\n" + Removed.substr(Removed.find("src/.hidden/secret.txt"))},
      {{"rm", "-r", Archive(), "src"}, Removed},
      {{"add", Archive(), "src/readme.txt", "--to", "more/in", "--overwrite"}, "more/in/src/readme.txt\n"},
  };
  for (const TCase& C : Cases) {
    // The order of the flags matters. Both dry forms run first, on the same archive, and -v then
    // does the work. If -v came first, the plain add would leave entries behind that a following
    // dry run has to refuse.
    for (const char* Flag : {"-n", "--dry-run", "-v"}) {
      std::vector<std::string> Args = C.Args;
      Args.push_back(Flag);
      SCOPED_TRACE(Join(Args));
      // Recognises "-n" by its second character and "--dry-run" by its third. For "-v" the third
      // position is the string's closing zero, so the test is false and stays within the string.
      const bool Dry = Flag[1] == 'n' || Flag[2] == 'd';
      const std::vector<uint8_t> Before = ReadFileBytes(Archive());
      const TRunResult R = Sfs(Args);
      EXPECT_EQ(R.Code, 0) << R.Err;
      EXPECT_EQ(R.Out, C.Told);
      if (Dry) {
        // The archive is compared byte by byte, and neither an output folder nor a journal may
        // exist. A dry run that opened a change and rolled it back could still show up here.
        EXPECT_EQ(ReadFileBytes(Archive()), Before);
        EXPECT_FALSE(fs::exists(Disk("out")));
        EXPECT_FALSE(fs::exists(Archive() + "-journal"));
      }
    }
    // Each real run leaves the archive as the next case expects it.
    if (C.Args[0] == "rm") MustRun({"add", Archive(), "src"});
    // Removes what the real extract wrote, because the dry runs of the next case expect that no
    // such folder exists.
    fs::remove_all(Disk("out"));
  }
}

TEST_F(CliTest, DryRunRefusesWhatTheRealRunWouldRefuse) {
  MakeTree();
  MustRun({"create", Archive()});
  ASSERT_EQ(::chdir(FTemp.Path().c_str()), 0);
  // The archive starts with readme.txt and the docs folder but without empty.bin, so one command
  // can meet both an existing and a new entry.
  MustRun({"add", Archive(), "src/readme.txt", "src/docs"});
  WriteText(Disk("out/src/readme.txt"), "on disk");
  const std::vector<uint8_t> Before = ReadFileBytes(Archive());
  struct TCase {
    std::vector<std::string> Args;
    int Code;
    std::string Out, Err;  // Err: a line the run must print
  };
  // Each case gives the exit code, the names told and one required error text. A dry run has to
  // keep track of what it would have done: after src/readme.txt is removed in thought,
  // SRC/README.TXT, the same entry when case is ignored, is reported as not found. The same holds
  // for guide.txt once its folder docs is gone.
  const TCase Cases[] = {
      {{"add", Archive(), "src/readme.txt", "src/empty.bin"}, 1, "src/empty.bin\n",
       "src/readme.txt: exists in the archive; use --overwrite or --skip-existing"},
      {{"add", Archive(), "src/readme.txt", "src/empty.bin", "--skip-existing"}, 0, "src/empty.bin\n", ""},
      {{"add", Archive(), "src/empty.bin", "--to", "src/readme.txt"}, 1, "",
       "src/readme.txt: exists in the archive and is not a folder"},
      {{"add", Archive(), "src/readme.txt", "--to", "src/docs/guide.txt/x"}, 1, "",
       "src/docs/guide.txt: exists in the archive and is not a folder"},
      {{"add", Archive(), "missing"}, 1, "", "missing: no such file or folder"},
      {{"add", Disk("none.sfs"), "src/empty.bin"}, 2, "", "not found; use --create to make it"},
      {{"add", Disk("none.sfs"), "src/empty.bin", "--create"}, 0, "src/empty.bin\n", ""},
      {{"add", Disk("none/x.sfs"), "src/empty.bin", "--create"}, 2, "",
       "the folder \"" + Disk("none") + "\" does not exist"},
      {{"rm", Archive(), "src/docs"}, 1, "", "src/docs: folder is not empty; use -r to remove it with its contents"},
      {{"rm", Archive(), "src/none", "src/readme.txt"}, 1, "src/readme.txt\n", "src/none: not found"},
      {{"rm", Archive(), "src/readme.txt", "SRC/README.TXT"}, 1, "src/readme.txt\n", "SRC/README.TXT: not found"},
      {{"rm", "-r", Archive(), "src/docs", "src/docs/guide.txt"}, 1,
       "src/docs/deep/note.txt\nsrc/docs/deep/\nsrc/docs/guide.txt\nsrc/docs/\n", "src/docs/guide.txt: not found"},
      {{"extract", Archive(), "src/readme.txt", "-C", Disk("out"), "--keep-existing"}, 0, "", ""},
      {{"extract", Archive(), "src/readme.txt", "src/none", "-C", Disk("out")}, 1, "src/readme.txt\n",
       "src/none: not found"},
      {{"extract", Archive(), "-C", Disk("out/src/readme.txt")}, 2, "",
       "cannot open target folder \"" + Disk("out/src/readme.txt") + "\": Not a directory"},
  };
  for (const TCase& C : Cases) {
    std::vector<std::string> Args = C.Args;
    Args.push_back("-n");
    SCOPED_TRACE(Join(Args));
    const TRunResult R = Sfs(Args);
    EXPECT_EQ(R.Code, C.Code) << R.Err;
    EXPECT_EQ(R.Out, C.Out);
    // With no error expected, standard error must be empty. Otherwise the text has to occur
    // somewhere in it, since the run may print more around it.
    if (C.Err.empty()) {
      EXPECT_EQ(R.Err, "");
    } else {
      EXPECT_NE(R.Err.find(C.Err), std::string::npos) << R.Err;
    }
    // Checked after each case, including those that end with code 0: the archive's bytes, the
    // missing none.sfs and the file on disk are all as before. This is also why the cases can
    // share one archive.
    EXPECT_EQ(ReadFileBytes(Archive()), Before);
    EXPECT_FALSE(fs::exists(Disk("none.sfs")));
    EXPECT_EQ(ReadText(Disk("out/src/readme.txt")), "on disk");
  }
}

TEST_F(CliTest, UncompressedFileThatLooksCompressedIsStoredSafely) {
  // Stored as it is, a file starting with the compressed-file signature
  // would read back as a compressed file.
  std::string Data = "AACS" + std::string(300, 'x');
  WriteText(Disk("trap.bin"), Data);
  MustRun({"create", Archive()});
  const TRunResult Add = Sfs({"add", Archive(), Disk("trap.bin")});
  EXPECT_EQ(Add.Code, 0) << Add.Err;
  // The archive's default is "none", but this file is compressed all the same, and add says so on
  // standard error. The exit code stays 0 because the file was stored.
  EXPECT_NE(Add.Err.find("stored with zlib-fast"), std::string::npos) << Add.Err;
  // The contents come back complete, signature included.
  EXPECT_EQ(Cat("trap.bin"), Data);
}

// add and the library's ImportFiles share one import: in an archive whose
// default stores plain, each file gets the same stored bytes either way, the
// one that starts with the compressed-file signature included.
TEST_F(CliTest, AddStoresWhatTheLibraryImportStores) {
  std::string Text;
  for (int I = 0; I < 3000; ++I) Text += "row " + std::to_string(I % 29) + "\n";
  // One ordinary text, one file that begins with the signature and one empty file. These are the
  // three ways in which an archive with a plain default may treat a file.
  const std::map<std::string, std::string> Files = {
      {"text.txt", Text}, {"trap.bin", "AACS" + std::string(300, 'x')}, {"empty.bin", ""}};
  for (const auto& [Name, Data] : Files) WriteText(Disk("src/" + Name), Data);
  MustRun({"create", Archive()});
  MustRun({"add", Archive(), Disk("src")});
  {
    TSingleFileSystem Lib(Disk("lib.sfs"), kModeCreate, "", "", "", 0);
    // The result counts the imported files, and there are three. Lib is closed at the end of this
    // block, so the archive is complete before it is opened again for reading.
    ASSERT_EQ(Lib.ImportFiles(Disk("src") + "/", "src", 63, false, kImportOverwrite, false), 3);
  }
  TSingleFileSystem Added(Archive(), kModeReadOnly, "", "", "", 0);
  TSingleFileSystem Imported(Disk("lib.sfs"), kModeReadOnly, "", "", "", 0);
  auto Stored = [](TSingleFileSystem& S, const std::string& Name) {
    // This stream gives an entry's bytes as they are stored, before any decompression; the last
    // expectation of the test depends on that. An empty entry is not read at all, as there is
    // nothing to fetch.
    TSFSUserFileStream F(&S, Name, kModeReadOnly, "", "", "");
    std::string B(static_cast<size_t>(F.GetSize()), '\0');
    if (!B.empty()) F.ReadBuffer(B.data(), static_cast<int32_t>(B.size()));
    return B;
  };
  for (const auto& [Name, Data] : Files) {
    SCOPED_TRACE(Name);
    const std::string Entry = "src\\" + Name;
    const std::string Bytes = Stored(Added, Entry);
    EXPECT_EQ(Bytes, Stored(Imported, Entry));
    // Holds in both directions: text.txt and empty.bin must be stored byte for byte, and trap.bin
    // must not be. Comparing the two archives alone would not show if both had compressed all the
    // files.
    EXPECT_EQ(Bytes == Data, Name != "trap.bin") << "only the signature file is not stored plain";
  }
}

TEST_F(CliTest, RemoveAndMkdir) {
  MakeTree();
  MustRun({"create", Archive()});
  ASSERT_EQ(::chdir(FTemp.Path().c_str()), 0);
  MustRun({"add", Archive(), "src"});
  // mkdir makes missing parents, so new and new/a appear along with b. Naming src/docs, which is
  // there already, is not an error.
  MustRun({"mkdir", Archive(), "new/a/b", "src/docs"});
  EXPECT_NE(Sfs({"ls", Archive(), "new/a"}).Out.find("b/"), std::string::npos);

  // A file stands where a folder would be needed. The message names that file, not the full path
  // that was asked for.
  const TRunResult OverFile = Sfs({"mkdir", Archive(), "src/readme.txt/x"});
  EXPECT_EQ(OverFile.Code, 1);
  EXPECT_NE(OverFile.Err.find("src/readme.txt: exists in the archive and is not a folder"), std::string::npos);

  const TRunResult NotEmpty = Sfs({"rm", Archive(), "src/docs"});
  EXPECT_EQ(NotEmpty.Code, 1);
  EXPECT_NE(NotEmpty.Err.find("src/docs: folder is not empty; use -r"), std::string::npos) << NotEmpty.Err;
  // A file needs no flag, while a folder with contents needs -r. The flag is given after the
  // archive here, so options may follow the arguments.
  MustRun({"rm", Archive(), "src/readme.txt"});
  MustRun({"rm", Archive(), "-r", "src/docs"});
  EXPECT_EQ(Sfs({"rm", Archive(), "src/missing"}).Code, 1);
  // The root is refused even though it exists, with the same code as a missing entry.
  EXPECT_EQ(Sfs({"rm", Archive(), "/"}).Code, 1);
  EXPECT_EQ(Sfs({"ls", Archive(), "src"}).Out, ".hidden/\nempty.bin\nemptydir/\n");
  // Removing a tree releases its pages: nothing is leaked.
  const TRunResult Check = Sfs({"check", Archive()});
  EXPECT_EQ(Check.Code, 0) << Check.Out;
}

TEST_F(CliTest, CatWritesOneFile) {
  MustRun({"create", Archive(), "--method", "bzip2"});
  std::string Binary;
  // Since 7 is odd, I * 7 % 256 runs through all 256 byte values, among them zero, newline and
  // carriage return. Output that was cut at a zero byte or had its line ends translated would
  // differ.
  for (int I = 0; I < 70000; ++I) Binary += static_cast<char>(I * 7 % 256);
  WriteText(Disk("bin"), Binary);
  MustRun({"add", Archive(), Disk("bin"), "--to", "d"});
  EXPECT_EQ(Cat("d/bin"), Binary);
  // The same entry under the archive's own separator: slashes and backslashes are both accepted in
  // paths.
  EXPECT_EQ(Cat("\\d\\bin"), Binary);

  const TRunResult Missing = Sfs({"cat", Archive(), "d/none"});
  EXPECT_EQ(Missing.Code, 1);
  // The line names the archive and then the entry. Exit code 1 says that the archive was opened
  // and the entry was the problem; a folder given to cat is refused in the same way.
  EXPECT_EQ(Missing.Err, "sfs: " + Archive() + ": d/none: not found\n");
  EXPECT_EQ(Sfs({"cat", Archive(), "d"}).Code, 1);
}

TEST_F(CliTest, InfoAndPartSize) {
  MustRun({"create", Archive(), "--part-size", "64K", "--method", "none"});
  std::string Data;
  // Steps of 31 through 26 letters give 200000 bytes. Stored plain, they exceed three parts of
  // 65536 bytes, which together hold 196608, so a fourth part is needed.
  for (int I = 0; I < 200000; ++I) Data += static_cast<char>('a' + I * 31 % 26);
  WriteText(Disk("big.txt"), Data);
  MustRun({"add", Archive(), Disk("big.txt")});

  const TRunResult Json = Sfs({"info", Archive(), "--json"});
  ASSERT_EQ(Json.Code, 0) << Json.Err;
  EXPECT_NE(Json.Out.find("\"page_size\": 4096"), std::string::npos) << Json.Out;
  EXPECT_NE(Json.Out.find("\"max_part_size\": 65536"), std::string::npos) << Json.Out;
  EXPECT_NE(Json.Out.find("\"files\": 1"), std::string::npos) << Json.Out;
  EXPECT_NE(Json.Out.find("\"encrypted\": false"), std::string::npos) << Json.Out;
  // Further parts are named by the archive's path with a number added. Path, digit 3 and closing
  // quote together match the name of the fourth part, as the first one carries no number.
  EXPECT_NE(Json.Out.find(Archive() + "3\""), std::string::npos) << "at least four parts: " << Json.Out;
  EXPECT_TRUE(PathExists(Archive() + "1"));

  const TRunResult Text = Sfs({"info", Archive()});
  EXPECT_NE(Text.Out.find("page size:            4096 bytes"), std::string::npos) << Text.Out;
  EXPECT_EQ(Cat("big.txt"), Data);
  EXPECT_EQ(Sfs({"check", Archive()}).Code, 0);

  // The size is rejected when the archive is made, with the smallest allowed value in the message.
  // It is the plain 380 of the size syntax, without a suffix.
  const TRunResult Small = Sfs({"create", Disk("b.sfs"), "--part-size", "100"});
  EXPECT_EQ(Small.Code, 2);
  EXPECT_NE(Small.Err.find("File part size is too small. Minimal part size is 380"), std::string::npos) << Small.Err;
}

TEST_F(CliTest, CreateRefusesToReplaceWithoutForce) {
  MustRun({"create", Archive()});
  WriteText(Disk("f"), "x");
  MustRun({"add", Archive(), Disk("f")});
  // A refused create must leave the archive usable, which the cat after it shows. With --force the
  // same command succeeds, and the empty listing proves that the old contents are gone.
  const TRunResult R = Sfs({"create", Archive()});
  EXPECT_EQ(R.Code, 2);
  EXPECT_EQ(R.Err, "sfs: " + Archive() + ": the archive exists already; use --force to replace it\n");
  EXPECT_EQ(Cat("f"), "x");
  MustRun({"create", Archive(), "--force"});
  EXPECT_EQ(Sfs({"ls", Archive()}).Out, "");
}

TEST_F(CliTest, CreateSaysWhatStandsInItsWay) {
  const std::string Inside = Disk("no-such-folder") + "/x.sfs";
  const TRunResult Missing = Sfs({"create", Inside});
  EXPECT_EQ(Missing.Code, 2);
  EXPECT_EQ(Missing.Err, "sfs: " + Inside + ": the folder \"" + Disk("no-such-folder") + "\" does not exist\n");

  // With --password alone the program asks twice on the terminal. The typed words differ, so
  // nothing may be created. The output is searched, not compared as a whole, because the terminal
  // also shows the prompts.
  const TRunResult Differ = RunSfsOnTerminal({"create", Archive(), "--password"}, {"first", "second"});
  EXPECT_EQ(Differ.Code, 2);
  EXPECT_NE(Differ.Err.find("sfs: " + Archive() + ": " + cli::kPasswordsDifferText), std::string::npos) << Differ.Err;
  EXPECT_FALSE(fs::exists(Archive()));
  const TRunResult Same = RunSfsOnTerminal({"create", Archive(), "--password"}, {kPassword, kPassword});
  EXPECT_EQ(Same.Code, 0) << Same.Err;
  // Opens the new archive with the password from the environment. This shows that the typed answer
  // was stored without the newline that ended it.
  EXPECT_EQ(Sfs({"ls", Archive()}, {{"SFS_PASSWORD", kPassword}}).Code, 0);
}

TEST_F(CliTest, ErrorsAreOneLineWithExitCodeTwo) {
  const std::string Missing = Disk("missing.sfs");
  struct TCase {
    std::vector<std::string> Args;
    std::string Err;  // exact standard error; empty: only the code is checked
  };
  WriteText(Disk("junk.sfs"), std::string(1000, 'j'));
  MustRun({"create", Archive()});
  // Changes one byte at offset 300 of a valid archive. The check case below therefore meets a
  // header that looks right but no longer fits its checksum, while junk.sfs has no valid header at
  // all.
  PatchFileBytes(Archive(), 280 + 20, std::vector<uint8_t>{9});  // inside the checksummed header
  // The cases run from errors of the archive to errors of the command line. Options such as
  // --no-sync and --threads may stand before the command, but --codepage belongs to the commands
  // and is refused there. A usage error ends by pointing to the help of the command concerned, or
  // to the general help when no command was recognised.
  const TCase Cases[] = {
      {{"ls", Missing}, "sfs: " + Missing + ": File '" + Missing + "' not found\n"},
      {{"info", Disk("junk.sfs")}, "sfs: " + Disk("junk.sfs") + ": File junk.sfs has corrupted header.\n"},
      {{"check", Archive()},
       "sfs: " + Archive() + ": TSingleFileSystem.LoadHeader - Invalid SFS file, header is corrupted.\n"},
      {{"frobnicate", Archive()}, "sfs: unknown command 'frobnicate'; see sfs --help\n"},
      {{"--no-sync", "--threads", "2", "frobnicate"}, "sfs: unknown command 'frobnicate'; see sfs --help\n"},
      {{"--codepage", "1251", "ls", Archive()},
       "sfs: The following arguments were not expected: 1251 --codepage; see sfs ls --help\n"},
      {{}, "sfs: a command is required; see sfs --help\n"},
      {{"ls"}, "sfs: ARCHIVE is required; see sfs ls --help\n"},
      {{"add", Archive()}, "sfs: SOURCE is required; see sfs add --help\n"},
      {{"ls", "--bogus", Archive()}, "sfs: The following argument was not expected: --bogus; see sfs ls --help\n"},
      {{"create", Disk("c.sfs"), "--method", "lzma"}, ""},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(Join(C.Args));
    const TRunResult R = Sfs(C.Args);
    EXPECT_EQ(R.Code, 2);
    if (!C.Err.empty()) {
      EXPECT_EQ(R.Err, C.Err);
    }
    // One newline means one line, also for the case whose text is not compared.
    EXPECT_EQ(std::count(R.Err.begin(), R.Err.end(), '\n'), 1) << R.Err;
  }
}

TEST_F(CliTest, VersionIsTheProjectVersion) {
  const TRunResult R = Sfs({"--version"});
  EXPECT_EQ(R.Code, 0);
  EXPECT_EQ(R.Out, std::string("sfs ") + SFS_VERSION + "\n");
}

TEST_F(CliTest, HelpOnEveryCommand) {
  for (const char* Command :
       {"create", "ls", "info", "add", "extract", "cat", "rm", "mkdir", "check", "patch", "passwd", "compact",
        "recover"}) {
    SCOPED_TRACE(Command);
    // --help has to work without the archive argument that the commands otherwise require.
    const TRunResult R = Sfs({Command, "--help"});
    EXPECT_EQ(R.Code, 0);
    EXPECT_NE(R.Out.find(Command), std::string::npos);
    EXPECT_NE(R.Out.find("ARCHIVE"), std::string::npos) << R.Out;
  }
  const TRunResult Top = Sfs({"--help"});
  EXPECT_EQ(Top.Code, 0);
  EXPECT_NE(Top.Out.find("Exit codes"), std::string::npos);

  // The footer speaks of passwords where the command takes one, and of the new one only for passwd.
  struct TFooter {
    const char* Command;
    bool Passwords, NewPassword;
  };
  // patch opens an archive without a password, so its help does not speak of one. passwd takes
  // both the present and the new password, mkdir just the present one.
  for (const TFooter& F : {TFooter{"mkdir", true, false}, TFooter{"patch", false, false},
                           TFooter{"passwd", true, true}}) {
    SCOPED_TRACE(F.Command);
    const std::string Help = Sfs({F.Command, "--help"}).Out;
    EXPECT_NE(Help.find("Exit codes"), std::string::npos);
    // Compares "is found" with "is expected", so a missing sentence fails as well as one that does
    // not belong there.
    EXPECT_EQ(Help.find("Passwords come from") != std::string::npos, F.Passwords) << Help;
    EXPECT_EQ(Help.find("SFS_NEW_PASSWORD") != std::string::npos, F.NewPassword) << Help;
  }
}

TEST_F(CliTest, PasswordsComeFromFileOrEnvironmentNeverFromArguments) {
  // The file ends with a newline that is not part of the password. The archive is made from the
  // file and then opened with the bare text from the environment, which works only if the newline
  // was dropped.
  WriteText(Disk("pw"), kPassword + "\n");
  MustRun({"create", Archive(), "--password", "--password-file", Disk("pw"), "--method", "zlib"});
  WriteText(Disk("f.txt"), std::string(5000, 'p'));
  MustRun({"add", Archive(), Disk("f.txt")}, {{"SFS_PASSWORD", kPassword}});
  EXPECT_EQ(Cat("f.txt", {{"SFS_PASSWORD", kPassword}}), std::string(5000, 'p'));
  const TRunResult Info = Sfs({"info", Archive(), "--password-file", Disk("pw")});
  EXPECT_NE(Info.Out.find("encrypted:            yes"), std::string::npos) << Info.Out;
  // The report says that the archive is encrypted but must not repeat the password.
  EXPECT_EQ(Info.Out.find(kPassword), std::string::npos);
  const TRunResult Check = Sfs({"check", Archive()}, {{"SFS_PASSWORD", kPassword}});
  EXPECT_EQ(Check.Code, 0) << Check.Out;

  // A wrong password gives the library's text; none at all (no terminal to ask on) says how to give one.
  const std::string Wrong = "sfs: " + Archive() + ": " + kInvalidPassword + "\"" + Archive() + "\"\n";
  const std::string Needed = "sfs: " + Archive() + ": " + cli::kPasswordNeededText + "\n";
  for (const char* Command : {"ls", "check"}) {
    SCOPED_TRACE(Command);
    // A wrong password and a missing one are kept apart by their messages, though both end with
    // code 2. The child runs in a session without a terminal, so it cannot stop and wait for input
    // here.
    const TRunResult WrongRun = Sfs({Command, Archive()}, {{"SFS_PASSWORD", "wrong"}});
    EXPECT_EQ(WrongRun.Code, 2);
    EXPECT_EQ(WrongRun.Err, Wrong);
    const TRunResult NoneRun = Sfs({Command, Archive()});
    EXPECT_EQ(NoneRun.Code, 2);
    EXPECT_EQ(NoneRun.Err, Needed);
  }
  // A password file that does not exist is an error of its own; the program does not go on without
  // a password.
  const TRunResult NoFile = Sfs({"ls", Archive(), "--password-file", Disk("none")});
  EXPECT_EQ(NoFile.Code, 2);
  // A password cannot be given as an argument at all.
  EXPECT_EQ(Sfs({"ls", Archive(), "--password", kPassword}).Code, 2);
}

TEST_F(CliTest, PasswdChangesRemovesAndAddsThePassword) {
  WriteText(Disk("pw"), kPassword + "\n");
  MustRun({"create", Archive(), "--password", "--password-file", Disk("pw"), "--method", "zlib"});
  WriteText(Disk("f.txt"), std::string(9000, 'f'));
  MustRun({"add", Archive(), Disk("f.txt")}, {{"SFS_PASSWORD", kPassword}});
  const std::string Refusal = "sfs: " + Archive() + ": " + kInvalidPassword + "\"" + Archive() + "\"\n";
  // The whole archive is kept as text. All refusals below are compared with it at the end, and the
  // first real change is measured against it.
  const std::string Stored = ReadText(Archive());

  struct TRefused {
    std::vector<std::string> Args;
    std::map<std::string, std::string> Env;
    std::string Err;
  };
  // Each entry is refused for a different reason: wrong present password, no new one, an empty new
  // one, a question without an answer, --add where a password exists already, and 33 characters
  // where the limit is 32. None of the runs has a terminal, so a missing value cannot be asked
  // for.
  const std::vector<TRefused> Refusals = {
      {{"passwd", Archive()}, {{"SFS_PASSWORD", "wrong"}, {"SFS_NEW_PASSWORD", "x"}}, Refusal},
      {{"passwd", Archive()},
       {{"SFS_PASSWORD", kPassword}},
       "sfs: no new password: give --new-password-file or SFS_NEW_PASSWORD, or type it twice on a terminal\n"},
      {{"passwd", Archive(), "--new-password-file", Disk("empty")},
       {{"SFS_PASSWORD", kPassword}},
       "sfs: the new password is empty\n"},
      {{"passwd", Archive(), "--question", "Pet?"},
       {{"SFS_PASSWORD", kPassword}, {"SFS_NEW_PASSWORD", "x"}},
       "sfs: no answer to the question: give --answer-file or SFS_ANSWER, or type it on a terminal\n"},
      {{"passwd", Archive(), "--add"},
       {{"SFS_NEW_PASSWORD", "x"}},
       "sfs: the archive has a password already; leave out --add to change it\n"},
      {{"passwd", Archive()},
       {{"SFS_PASSWORD", kPassword}, {"SFS_NEW_PASSWORD", std::string(33, 'x')}},
       "sfs: " + Archive() + ": Password length should be shorter then 32\n"},
  };
  // A password file with nothing but a newline reads as an empty password. It is written after the
  // list is built but before the loop that uses it.
  WriteText(Disk("empty"), "\n");
  for (const TRefused& R : Refusals) {
    SCOPED_TRACE(Join(R.Args));
    const TRunResult Run = Sfs(R.Args, R.Env);
    EXPECT_EQ(Run.Code, 2);
    EXPECT_EQ(Run.Err, R.Err);
  }
  EXPECT_EQ(ReadText(Archive()), Stored);

  // Only the password record changes; the new password is never shown.
  WriteText(Disk("answer"), "rex\n");
  const TRunResult Change = Sfs({"passwd", Archive(), "--question", "Pet?", "--answer-file", Disk("answer")},
                                {{"SFS_PASSWORD", kPassword}, {"SFS_NEW_PASSWORD", "brand new"}});
  EXPECT_EQ(Change.Code, 0) << Change.Err;
  EXPECT_EQ(Change.Out + Change.Err, "");
  EXPECT_EQ(ReadText(Archive()).size(), Stored.size());
  // Everything from byte 4376 on (4096 + 280) is the same as before. Changing the password
  // therefore rewrites a record near the start and leaves the encrypted pages as they are, which
  // keeps the command quick on large archives.
  EXPECT_EQ(ReadText(Archive()).substr(4096 + 280), Stored.substr(4096 + 280));
  // From now on the old password is refused and the new one opens the same file contents.
  EXPECT_EQ(Sfs({"cat", Archive(), "f.txt"}, {{"SFS_PASSWORD", kPassword}}).Err, Refusal);
  EXPECT_EQ(Cat("f.txt", {{"SFS_PASSWORD", "brand new"}}), std::string(9000, 'f'));
  // The question can be read without any password, as it is meant for someone who no longer knows
  // it.
  const TRunResult Question = Sfs({"passwd", Archive(), "--show-question"});
  EXPECT_EQ(Question.Code, 0);
  EXPECT_EQ(Question.Out, "Pet?\n");

  // Changing again without a question drops the old one, with a word about it.
  const TRunResult Again = Sfs({"passwd", Archive()}, {{"SFS_PASSWORD", "brand new"}, {"SFS_NEW_PASSWORD", kPassword}});
  EXPECT_EQ(Again.Code, 0);
  EXPECT_NE(Again.Err.find("the password question was removed"), std::string::npos) << Again.Err;
  // The notice about the removed question must not carry the new password along.
  EXPECT_EQ(Again.Err.find(kPassword), std::string::npos);
  EXPECT_EQ(Sfs({"passwd", Archive(), "--show-question"}).Out, "no question is stored with the password\n");

  MustRun({"passwd", Archive(), "--remove", "--password-file", Disk("pw")});
  // The directory pages are plain now: the name shows in the stored bytes.
  EXPECT_NE(ReadText(Archive()).find("f.txt"), std::string::npos);
  EXPECT_EQ(Cat("f.txt"), std::string(9000, 'f'));
  EXPECT_EQ(Sfs({"check", Archive()}).Code, 0);
  // Both wrong uses on an archive without a password are refused: --remove has nothing to remove,
  // and a plain change points to --add.
  EXPECT_EQ(Sfs({"passwd", Archive(), "--remove"}).Err, "sfs: the archive has no password\n");
  EXPECT_EQ(Sfs({"passwd", Archive()}, {{"SFS_NEW_PASSWORD", "x"}}).Err,
            "sfs: the archive has no password; use --add to give it one\n");

  WriteText(Disk("new-pw"), "added later\n");
  MustRun({"passwd", Archive(), "--add", "--new-password-file", Disk("new-pw")});
  // The counterpart of the search after --remove: the name could be read in the stored bytes then,
  // and after --add it no longer can. Directory pages are encrypted too, not just file data.
  EXPECT_EQ(ReadText(Archive()).find("f.txt"), std::string::npos);
  EXPECT_EQ(Sfs({"cat", Archive(), "f.txt"}).Code, 2);
  EXPECT_EQ(Cat("f.txt", {{"SFS_PASSWORD", "added later"}}), std::string(9000, 'f'));
  EXPECT_EQ(Sfs({"check", Archive()}, {{"SFS_PASSWORD", "added later"}}).Code, 0);
}

TEST_F(CliTest, CompactCutsOffWhatInfoCallsReclaimable) {
  MustRun({"create", Archive()});
  std::string Big;
  // The product wraps at 32 bits and its top byte is taken: I = 1 gives 158 and I = 2 gives 60.
  // The data is the same on each run and fills the pages unevenly, so a page moved to the wrong
  // place changes the contents.
  for (int I = 0; I < 200000; ++I) Big += static_cast<char>(I * 2654435761u >> 24);
  WriteText(Disk("src/a.bin"), Big.substr(0, 50000));
  WriteText(Disk("src/gone.bin"), Big);
  WriteText(Disk("src/z.txt"), std::string(30000, 'z'));
  ASSERT_EQ(::chdir(FTemp.Path().c_str()), 0);
  MustRun({"add", Archive(), "src"});
  // The removed file was added between two others, so compact has to move pages that are still in
  // use and cannot just cut off the tail.
  MustRun({"rm", Archive(), "src/gone.bin"});
  MustRun({"extract", Archive(), "-C", Disk("before")});

  auto Reclaimable = [&] {
    const TRunResult Json = Sfs({"info", Archive(), "--json"});
    const size_t At = Json.Out.find("\"reclaimable_bytes\": ");
    EXPECT_NE(At, std::string::npos) << Json.Out;
    // The key with its quotes, colon and space is 21 characters long, so the number starts there;
    // stoll stops at the first character that is not a digit. The value -1 cannot be mistaken for
    // a real result.
    return At == std::string::npos ? -1 : std::stoll(Json.Out.substr(At + 21));
  };
  const int64_t Free = Reclaimable();
  // The removed file had 200000 bytes. The bound is a little lower, so the test does not depend on
  // the exact number of pages that become free.
  EXPECT_GE(Free, 190000);
  const int64_t SizeBefore = FileSizeOnDisk(Archive());
  const TRunResult R = Sfs({"compact", Archive()});
  EXPECT_EQ(R.Code, 0) << R.Err;
  EXPECT_NE(R.Out.find("reclaimed"), std::string::npos) << R.Out;
  // The file shrinks by exactly the amount that info announced, and afterwards info announces
  // nothing more. The two commands have to count in the same way.
  EXPECT_EQ(FileSizeOnDisk(Archive()), SizeBefore - Free);
  EXPECT_EQ(Reclaimable(), 0);
  EXPECT_NE(Sfs({"info", Archive()}).Out.find("reclaimable:          0 B"), std::string::npos);
  EXPECT_EQ(Sfs({"check", Archive()}).Code, 0);
  MustRun({"extract", Archive(), "-C", Disk("after")});
  // Compared with an extraction made before compact, not with the sources, so the test asks just
  // whether compact changed what the archive gives back.
  for (const char* F : {"src/a.bin", "src/z.txt"}) EXPECT_EQ(ReadText(Disk("after/") + F), ReadText(Disk("before/") + F));
  EXPECT_FALSE(fs::exists(Disk("after/src/gone.bin")));
  EXPECT_EQ(Sfs({"compact", Disk("missing.sfs")}).Code, 2);
}

// A journal that cannot be applied (here: cut short, or a pipe) is kept and
// every command refuses the archive, promptly, until recover sets it aside.
TEST_F(CliTest, AJournalThatCannotBeAppliedIsKeptUntilSetAside) {
  MustRun({"create", Archive()});
  // The folder is a marker: when ls shows it at the end, the archive was neither changed nor
  // replaced while the journal stood in the way.
  MustRun({"mkdir", Archive(), "kept"});
  const std::string Before = ReadText(Archive());
  const std::string Journal = Archive() + "-journal";
  // The first round puts a short regular file in the journal's place, the second a named pipe.
  // Opening a pipe for reading normally waits for a writer, so a program that opened it without
  // care would hang here instead of refusing.
  for (const bool Pipe : {false, true}) {
    SCOPED_TRACE(Pipe);
    if (Pipe)
      ASSERT_EQ(::mkfifo(Journal.c_str(), 0644), 0);
    else
      WriteText(Journal, "SFSJRNL\x02 cut short");
    const std::string Refusal = "the archive's journal is damaged or belongs to another archive";
    // Reading commands refuse as well as changing ones, since an unapplied journal may mean that
    // the archive's pages are only half written. A plain recover refuses too and leaves the
    // journal where it is.
    for (const std::vector<std::string>& Args : std::vector<std::vector<std::string>>{
             {"ls", Archive()}, {"mkdir", Archive(), "new"}, {"check", Archive()}, {"recover", Archive()}}) {
      const TRunResult R = Sfs(Args);
      EXPECT_EQ(R.Code, 2) << Args[0];
      EXPECT_NE(R.Err.find(Refusal), std::string::npos) << Args[0] << ": " << R.Err;
    }
    EXPECT_EQ(ReadText(Archive()), Before);
    // symlink_status looks at the directory entry itself and does not open it, which suits the
    // pipe as well as the file.
    EXPECT_TRUE(fs::exists(fs::symlink_status(Journal)));
    const TRunResult R = Sfs({"recover", Archive(), "--discard-journal"});
    EXPECT_EQ(R.Code, 0) << R.Err;
    // The journal is renamed and not deleted, and the message tells the new name, so its bytes can
    // still be examined.
    EXPECT_NE(R.Err.find(Journal + "-discarded"), std::string::npos) << R.Err;
    EXPECT_FALSE(fs::exists(fs::symlink_status(Journal)));
    EXPECT_NE(Sfs({"ls", Archive()}).Out.find("kept"), std::string::npos);
    // Clears the name for the second round, which sets its own journal aside under the same one.
    fs::remove(Journal + "-discarded");
  }
  EXPECT_EQ(Sfs({"recover", Archive()}).Out, "no journal: nothing to recover\n");
}

// Removing a password rewrites every page as one change: when the journal
// finds no room, nothing of it stays.
TEST_F(CliTest, PasswdRemoveOnAFullDiskLeavesTheArchiveUnchanged) {
  WriteText(Disk("pw"), kPassword + "\n");
  MustRun({"create", Archive(), "--password", "--password-file", Disk("pw")});
  std::string Big;
  for (int I = 0; I < 200000; ++I) Big += static_cast<char>(I * 2654435761u >> 24);
  WriteText(Disk("big.bin"), Big);
  MustRun({"add", Archive(), Disk("big.bin")}, {{"SFS_PASSWORD", kPassword}});
  // The size limit of the next run is half of this length. A journal that has to hold the
  // archive's pages reaches the limit long before it is complete, so the change cannot be
  // committed.
  const std::string Before = ReadText(Archive());
  const TRunResult R =
      RunSfs({"passwd", Archive(), "--remove"}, {{"SFS_PASSWORD", kPassword}}, static_cast<int64_t>(Before.size() / 2));
  EXPECT_EQ(R.Code, 2);
  EXPECT_EQ(R.Err, "sfs: " + Archive() + ": no room left in the container; the archive is unchanged\n");
  EXPECT_EQ(ReadText(Archive()), Before);
  EXPECT_FALSE(fs::exists(Archive() + "-journal"));
  // The password must still be in force and the data readable with it: a removal that stopped
  // midway would leave some pages plain and others encrypted.
  EXPECT_EQ(Cat("big.bin", {{"SFS_PASSWORD", kPassword}}), Big);
}

TEST_F(CliTest, FullDiskLeavesTheArchiveUnchanged) {
  MustRun({"create", Archive()});
  WriteText(Disk("first.txt"), "first");
  MustRun({"add", Archive(), Disk("first.txt")});
  const std::string Before = ReadText(Archive());
  std::string Big;
  for (int I = 0; I < 300000; ++I) Big += static_cast<char>(I * 2654435761u >> 24);
  WriteText(Disk("big.bin"), Big);
  WriteText(Disk("small.txt"), "small");
  // The whole command is one change: nothing of it stays when the disk fills.
  const TRunResult R = RunSfs({"add", Archive(), Disk("big.bin"), Disk("small.txt")}, {}, 100 * 1024);
  // The limit of 100 KiB is far below the 300000 bytes of big.bin, so the first source already
  // fails. The failure is one of the whole command and not of an entry, hence code 2.
  EXPECT_EQ(R.Code, 2);
  EXPECT_EQ(R.Err, "sfs: " + Archive() + ": no room left in the container; the archive is unchanged\n");
  EXPECT_EQ(ReadText(Archive()), Before);
  // small.txt would have had room by itself, but it belongs to the same change and is not stored
  // either.
  EXPECT_EQ(Sfs({"ls", Archive()}).Out, "first.txt\n");
  EXPECT_EQ(Sfs({"check", Archive()}).Code, 0);
}

// No room at the very start of a change (for the journal, or for the
// archive's first new pages): one line in the tool's words, never a library
// text, and the archive as it was.
TEST_F(CliTest, AFullDiskAtTheStartOfAChangeIsToldInOneLine) {
  MustRun({"create", Archive()});
  MakeTree();
  WriteText(Disk("big.bin"), std::string(200000, 'b'));
  const std::vector<uint8_t> Before = ReadFileBytes(Archive());
  const std::string Line = "sfs: " + Archive() + ": no room left in the container; the archive is unchanged\n";
  // The three commands begin their change differently: with small files, with a large file first,
  // and with folders that bring no file data.
  const std::vector<std::vector<std::string>> Commands = {{"add", Archive(), Disk("src")},
                                                          {"add", Archive(), Disk("big.bin"), Disk("src")},
                                                          {"mkdir", Archive(), "a/b", "c"}};
  for (const auto& Command : Commands) {
    // Up to where the archive could hold its first pages.
    for (int64_t Room = 0; Room < 30000; Room += 1536) {
      SCOPED_TRACE(Join(Command) + ", room for " + std::to_string(Room) + " bytes more a file");
      // The limit applies to each file separately and starts at the archive's present size. Room
      // rises from 0 to 29184 in twenty steps, so the failure moves from the first new byte
      // through the first new pages.
      const TRunResult R = RunSfs(Command, {}, static_cast<int64_t>(Before.size()) + Room);
      EXPECT_EQ(R.Code, 2);
      EXPECT_EQ(R.Err, Line);
      EXPECT_EQ(ReadFileBytes(Archive()), Before);
      EXPECT_FALSE(fs::exists(Archive() + "-journal"));
    }
  }
}

// A file system of its own with little room, for a disk that is really full:
// a tmpfs mounted in a mount namespace of this thread's own (the programs it
// starts inherit it), so nothing outside the test sees it. Usable() is false
// where the test may not mount.
class TSmallDisk {
 public:
  TSmallDisk(std::string Dir, int64_t Bytes) : FDir(std::move(Dir)) {
    fs::create_directories(FDir);
    // The order matters. The thread first gets a mount namespace of its own and then marks all
    // mounts in it private; without the second step the tmpfs could spread back to the system's
    // namespace. Either call fails without the needed rights, and FMounted then stays false.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
    FMounted = ::mount("tmpfs", FDir.c_str(), "tmpfs", 0, ("size=" + std::to_string(Bytes)).c_str()) == 0;
  }
  ~TSmallDisk() {
    // A lazy unmount succeeds even while something still has a file open there. The object lives
    // inside the test body, so this happens before the fixture deletes the temporary folder around
    // it.
    if (FMounted) ::umount2(FDir.c_str(), MNT_DETACH);
  }
  TSmallDisk(const TSmallDisk&) = delete;
  TSmallDisk& operator=(const TSmallDisk&) = delete;
  bool Usable() const { return FMounted; }

  // Empties the disk but for Archive (a copy of Base) and a filler that
  // leaves Room bytes free.
  void Prepare(const std::string& Base, const std::string& Archive, int64_t Room) {
    // The filler and the archive of the round before go first. The copy of Base has to have its
    // space before the filler takes the rest, and the free space is measured after that copy.
    for (const auto& E : fs::directory_iterator(FDir)) fs::remove_all(E.path());
    fs::copy_file(Base, Archive);
    struct statvfs Vfs{};
    ASSERT_EQ(::statvfs(FDir.c_str(), &Vfs), 0);
    // Free blocks times block size, less the room to leave. With 900 KiB free and Room 4096, the
    // filler takes 921600 - 4096 = 917504 bytes. When less than Room is free, the value is
    // negative and nothing is written.
    int64_t Fill = static_cast<int64_t>(Vfs.f_bavail) * static_cast<int64_t>(Vfs.f_frsize) - Room;
    const int Fd = ::open((FDir + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(Fd, 0);
    const std::vector<char> Zeros(1 << 16, 0);
    while (Fill > 0) {
      // Writes up to 64 KiB at a time and subtracts what was really written, so a short write is
      // made up for in the next turn. An error, such as a disk already full, ends the loop.
      const ssize_t N = ::write(Fd, Zeros.data(), static_cast<size_t>(std::min<int64_t>(Fill, 1 << 16)));
      if (N <= 0) break;
      Fill -= N;
    }
    ::close(Fd);
  }

 private:
  std::string FDir;
  bool FMounted = false;
};

// The same on a disk that is really full, where the journal itself finds no
// room at the start of the change, for every command that changes an archive.
TEST_F(CliTest, AFullDiskAtTheStartOfEveryChangeIsToldInOneLine) {
  TSmallDisk Small(Disk("small"), 1 << 20);
  // Mounting usually needs administrator rights. Without them the test is reported as skipped and
  // not as passed.
  if (!Small.Usable()) GTEST_SKIP() << "no right to mount a small file system here";
  const std::string Base = Disk("base.sfs");
  MustRun({"create", Base});
  MakeTree();
  MustRun({"add", Base, Disk("src")});
  WriteText(Disk("pw"), kPassword + "\n");
  const std::string Archive = Disk("small/a.sfs");
  // Free pages the change began to fill may keep its bytes: what the archive holds is compared.
  const std::string Before = RunSfs({"ls", "-R", "-l", Base}).Out;
  const std::string Line = "sfs: " + Archive + ": no room left in the container; the archive is unchanged\n";
  // One command for each kind of change: adding, making folders, removing, compacting and
  // encrypting. The commands that free space are included because they too need a journal before
  // they can begin.
  const std::vector<std::vector<std::string>> Commands = {
      {"add", Archive, Disk("src"), "--to", "again"}, {"mkdir", Archive, "m1", "m2/m3"},
      {"rm", "-r", Archive, "src/docs", "src/readme.txt"}, {"compact", Archive},
      {"passwd", Archive, "--add", "--new-password-file", Disk("pw")}};
  for (const auto& Command : Commands) {
    int Failed = 0;
    for (int64_t Pages = 0; Pages < 8; ++Pages) {
      SCOPED_TRACE(Join(Command) + ", room for " + std::to_string(Pages) + " pages");
      Small.Prepare(Base, Archive, Pages * 4096);
      // TMPDIR points to the small disk, so temporary files the command makes there also find no
      // room.
      const TRunResult R = RunSfs(Command, {{"TMPDIR", Disk("small")}});
      // With up to seven pages free some commands may succeed, which is no error. Prepare copies
      // the archive anew for each round, so a success does not affect the next one.
      if (R.Code == 0) continue;  // room enough
      ++Failed;
      EXPECT_EQ(R.Code, 2);
      EXPECT_EQ(R.Err, Line);
      EXPECT_FALSE(fs::exists(Archive + "-journal"));
      EXPECT_EQ(RunSfs({"ls", "-R", "-l", Archive}).Out, Before);
      EXPECT_TRUE(CheckContainer(Archive, "").Findings.empty());
    }
    // At least one of the eight rounds has to fail for each command. Otherwise the expectations
    // above were never reached and the test would show nothing.
    EXPECT_GT(Failed, 0) << Join(Command) << " never ran out of room";
  }
  // A new archive is there whole, with its method, or not at all.
  const std::string Made = Disk("small/new.sfs");
  int Refused = 0;
  for (int64_t Pages = 0; Pages < 3; ++Pages) {
    SCOPED_TRACE("create, room for " + std::to_string(Pages) + " pages");
    // Prepare empties the whole disk, so a new.sfs made in the round before is gone as well. The
    // copied archive here just takes up space.
    Small.Prepare(Base, Archive, Pages * 4096);
    const TRunResult R = RunSfs({"create", Made, "--method", "zlib"});
    if (R.Code == 0) {
      EXPECT_EQ(RunSfs({"info", Made}).Out.find("zlib") != std::string::npos, true);
      continue;
    }
    ++Refused;
    EXPECT_EQ(R.Err, "sfs: " + Made + ": no room left in the container; the archive is unchanged\n");
    EXPECT_FALSE(fs::exists(Made));
    // No file under the final name and none with the "-new" ending may be left after a failed
    // create.
    EXPECT_FALSE(fs::exists(Made + "-new"));
  }
  EXPECT_GT(Refused, 0);
}

TEST_F(CliTest, FilesWithTheirOwnPassword) {
  MustRun({"create", Archive(), "--method", "zlib"});
  {
    TSingleFileSystem S(Archive(), kModeReadWrite, "", "", "", 0);
    // The archive itself has no password; this one file gets its own through the library. The
    // stream is destroyed before the file system it belongs to, because it is declared after it.
    TSFSFileStream F(&S, "locked.txt", kModeCreate, "file-pw", "", "", 0);
    const std::string Data(3000, 'L');
    F.WriteBuffer(Data.data(), static_cast<int32_t>(Data.size()));
  }
  // Listing never asks: size and method stay unknown.
  const TRunResult List = Sfs({"ls", Archive(), "-l"});
  EXPECT_EQ(List.Code, 0) << List.Err;
  // rfind with position 0 tests whether the text starts this way. The sixth flag, p, marks the
  // file's own password, and the question mark stands in place of its size.
  EXPECT_EQ(List.Out.rfind("-----p            ?", 0), 0u) << List.Out;
  // Without a terminal to ask on, the file cannot be opened.
  const TRunResult Refused = Sfs({"cat", Archive(), "locked.txt"});
  EXPECT_EQ(Refused.Code, 1);
  EXPECT_EQ(Refused.Err,
            "sfs: " + Archive() + ": locked.txt: TSFSUserFileStream.Create - unable to open file \"/locked.txt\"\n");
  // SFS_PASSWORD is tried for the file too, although the archive needs none.
  EXPECT_EQ(Cat("locked.txt", {{"SFS_PASSWORD", "file-pw"}}), std::string(3000, 'L'));
  const TRunResult Check = Sfs({"check", Archive()});
  EXPECT_EQ(Check.Code, 0);
  // What check could not examine is told on standard error as a note. It does not count as a
  // finding, so the exit code stays 0.
  EXPECT_NE(Check.Err.find("\\locked.txt: has its own password; its compressed blocks were not checked"),
            std::string::npos)
      << Check.Err;
}

// Adds an archive whose stored names could not be used as they are on disk. The extraction tests
// share it, so that extract and check are held to the same set of names.
class CliExtractTest : public CliTest {
 protected:
  // An archive with two harmless files and entries under hostile names.
  void MakeHostileArchive() {
    // The files are added under ordinary names and renamed in the stored records afterwards,
    // because the program would not store such names itself. Each file holds its first name as its
    // contents, which shows later where a file came from.
    MustRun({"create", Archive()});
    for (const char* Name : {"good.txt", "evil1", "evil2", "evil3", "evil4", "evil5", "evil6"})
      WriteText(Disk(Name), Name);
    MustRun({"add", Archive(), Disk("good.txt"), Disk("evil1"), Disk("evil2"), Disk("evil3"), Disk("evil4"),
             Disk("evil5"), Disk("evil6")});
    MustRun({"mkdir", Archive(), "up"});
    MustRun({"add", Archive(), Disk("good.txt"), "--to", "up"});
    RenameRecordOnDisk(Archive(), "evil1", "..\\evil");
    RenameRecordOnDisk(Archive(), "evil2", "/etc/x");
    RenameRecordOnDisk(Archive(), "evil3", "C:evil");
    // evil4 becomes a file named "..", and further down the folder up gets the same name. Renaming
    // looks for the old name, so the equal new names do not get in each other's way.
    RenameRecordOnDisk(Archive(), "evil4", "..");
    RenameRecordOnDisk(Archive(), "evil5", ".");
    RenameRecordOnDisk(Archive(), "evil6", "a\x1b[2J");
    RenameRecordOnDisk(Archive(), "up", "..");  // a folder named ".." holding up/good.txt
  }
};

TEST_F(CliExtractTest, HostileNamesAreRefusedAndTheRestExtracted) {
  MakeHostileArchive();
  // The target lies one level deeper, inside box. A file written through ".." would land in box,
  // where the search below finds it.
  fs::create_directories(Disk("box/target"));
  const TRunResult R = Sfs({"extract", Archive(), "-C", Disk("box/target")});
  // Code 1 because some entries were refused; good.txt is extracted all the same.
  EXPECT_EQ(R.Code, 1);
  EXPECT_EQ(ReadText(Disk("box/target/good.txt")), "good.txt");
  for (const char* Refused : {"..\\evil: refused: name contains a path separator",
                              "/etc/x: refused: name contains a path separator",
                              "C:evil: refused: name starts with a drive letter",
                              "..: refused: name refers to a folder above or itself",
                              ".: refused: name refers to a folder above or itself",
                              "a\\x1b[2J: refused: name contains a control character"})
    EXPECT_NE(R.Err.find(Refused), std::string::npos) << Refused << "\n" << R.Err;
  // Nothing was written anywhere but the target folder, which holds only good.txt.
  std::vector<std::string> Found;
  for (const auto& E : fs::recursive_directory_iterator(Disk("box"))) Found.push_back(E.path().string());
  std::sort(Found.begin(), Found.end());
  // Just the target folder and the one good file. The second good.txt, inside the folder now named
  // "..", is missing too: when a folder's name is refused, what it holds is not extracted.
  EXPECT_EQ(Found, (std::vector<std::string>{Disk("box/target"), Disk("box/target/good.txt")}));
  EXPECT_FALSE(PathExists("/etc/x") && ReadText("/etc/x") == "evil2");
}

TEST_F(CliExtractTest, CheckReportsTheNamesThatExtractRefuses) {
  MakeHostileArchive();
  const TRunResult R = Sfs({"check", Archive()});
  EXPECT_EQ(R.Code, 1) << R.Out;
  // These six lines are for the renamed files. The folder ".." and the name it shares with a file
  // add two, which gives the eight findings counted below.
  for (const char* Finding : {"directory: \\..\\evil: extract refuses this name: name contains a path separator",
                              "directory: \\/etc/x: extract refuses this name: name contains a path separator",
                              "directory: \\C:evil: extract refuses this name: name starts with a drive letter",
                              "directory: \\..: extract refuses this name: name refers to a folder above or itself",
                              "directory: \\.: extract refuses this name: name refers to a folder above or itself",
                              "directory: \\a\\x1b[2J: extract refuses this name: name contains a control character"})
    EXPECT_NE(R.Out.find(Finding), std::string::npos) << Finding << "\n" << R.Out;
  // The folder ".." is one more, and shares its name with the file "..".
  EXPECT_NE(R.Out.find(": 8 findings"), std::string::npos) << R.Out;
}

TEST_F(CliExtractTest, LinksInTheTargetAreNeverFollowed) {
  MustRun({"create", Archive()});
  WriteText(Disk("docs/x.txt"), "new");
  WriteText(Disk("top.txt"), "new top");
  ASSERT_EQ(::chdir(FTemp.Path().c_str()), 0);
  MustRun({"add", Archive(), "docs/x.txt", "top.txt"});
  WriteText(Disk("outside/x.txt"), "old");
  WriteText(Disk("outside/top.txt"), "old top");
  fs::create_directories(Disk("target"));
  // docs in the target is a link to a folder outside it, so writing docs/x.txt would change
  // outside/x.txt. top.txt is a link in the place of the file itself, which extract handles
  // differently.
  fs::create_directory_symlink(Disk("outside"), Disk("target/docs"));
  fs::create_symlink(Disk("outside/top.txt"), Disk("target/top.txt"));

  const TRunResult R = Sfs({"extract", Archive(), "-C", Disk("target")});
  // One entry was refused, hence code 1. The other one is still extracted, as the last expectation
  // shows.
  EXPECT_EQ(R.Code, 1);
  EXPECT_NE(R.Err.find("docs/x.txt: \"docs\" is a link on disk; refusing to follow it"), std::string::npos) << R.Err;
  EXPECT_EQ(ReadText(Disk("outside/x.txt")), "old");
  // A link in the place of a file is replaced, not written through.
  EXPECT_EQ(ReadText(Disk("outside/top.txt")), "old top");
  EXPECT_FALSE(fs::is_symlink(Disk("target/top.txt")));
  EXPECT_EQ(ReadText(Disk("target/top.txt")), "new top");
}

TEST_F(CliExtractTest, NamedPathsOnly) {
  MakeTree();
  MustRun({"create", Archive()});
  ASSERT_EQ(::chdir(Disk("src").c_str()), 0);
  MustRun({"add", Archive(), "docs", "readme.txt", "empty.bin"});
  // The parent folder docs is created because docs/deep needs it, but its other file is not
  // extracted along with it. Paths in the target keep their full form from the archive's root.
  MustRun({"extract", Archive(), "docs/deep", "readme.txt", "-C", Disk("out")});
  EXPECT_EQ(ReadText(Disk("out/docs/deep/note.txt")), "deep note");
  EXPECT_EQ(ReadText(Disk("out/readme.txt")), "read me\n");
  EXPECT_FALSE(PathExists(Disk("out/docs/guide.txt")));
  EXPECT_FALSE(PathExists(Disk("out/empty.bin")));
  // A name that matches nothing in the archive is an error for that name, with code 1, and is not
  // passed over silently.
  EXPECT_EQ(Sfs({"extract", Archive(), "nothing", "-C", Disk("out")}).Code, 1);
}

TEST_F(CliTest, ListShowsHostileNamesHarmlessly) {
  MustRun({"create", Archive()});
  WriteText(Disk("bell"), "x");
  MustRun({"add", Archive(), Disk("bell")});
  // ESC followed by [2J tells a terminal to clear the screen. The test makes sure that a listing
  // shows the sequence as text and does not send it.
  RenameRecordOnDisk(Archive(), "bell", "a\x1b[2Jb");
  const TRunResult R = Sfs({"ls", Archive()});
  EXPECT_EQ(R.Out, "a\\x1b[2Jb\n");
  const TRunResult Json = Sfs({"ls", Archive(), "--json"});
  EXPECT_NE(Json.Out.find("\"name\": \"a\\u001b[2Jb\""), std::string::npos) << Json.Out;
}

TEST_F(CliTest, CheckReportsDamageWithExitOne) {
  MustRun({"create", Archive()});
  WriteText(Disk("f.txt"), std::string(9000, 'f'));
  MustRun({"add", Archive(), Disk("f.txt")});
  // The file's second data page: the container header page, PFS, GAM, SGAM,
  // the directory page, the map page and the first data page come before it.
  const std::string Before = ReadText(Archive());
  {
    // Makes sure that page 7 exists before it is damaged; the block closes the archive again so
    // that the patch does not meet an open file.
    TPageFileManager Pfm(Archive(), kModeReadOnly, "", "", "", 0);
    ASSERT_GE(Pfm.Header().PageCount, 8);
  }
  // Page n starts at 280 + n * 4096, so page 7 starts at 28952 and the changed byte lies at 29052,
  // inside the file's data.
  PatchFileBytes(Archive(), 280 + 7 * 4096 + 100, std::vector<uint8_t>{0x5A});
  // If the byte had held this value already, nothing would be damaged and the failures below would
  // be misleading.
  ASSERT_NE(ReadText(Archive()), Before);
  const TRunResult R = Sfs({"check", Archive()});
  EXPECT_EQ(R.Code, 1);
  EXPECT_NE(R.Out.find("data: \\f.txt: data page 7: data checksum mismatch"), std::string::npos) << R.Out;
  EXPECT_NE(R.Out.find("1 findings"), std::string::npos) << R.Out;
  const TRunResult Json = Sfs({"check", Archive(), "--json"});
  EXPECT_EQ(Json.Code, 1);
  EXPECT_NE(Json.Out.find("\"clean\": false"), std::string::npos);
  EXPECT_NE(Json.Out.find("\"page\": 7"), std::string::npos) << Json.Out;
  // Reading commands that cannot deliver every byte fail too.
  const TRunResult Cat = Sfs({"cat", Archive(), "f.txt"});
  EXPECT_EQ(Cat.Code, 1);
  // A page holds 4096 - 32 = 4064 bytes of data. The first data page is intact and is delivered;
  // the second one fails its checksum, and cat stops there. A program reading the output must
  // therefore look at the exit code too.
  EXPECT_EQ(Cat.Out, std::string(4064, 'f'));
  EXPECT_EQ(Cat.Err, "sfs: " + Archive() + ": f.txt: the archive gave 4064 of 9000 bytes\n");
  EXPECT_EQ(Sfs({"extract", Archive(), "-C", Disk("out")}).Code, 1);
}

// The maps are needed to change an archive, not to read it.
TEST_F(CliTest, DamagedSpaceMapsStillListAndRead) {
  MustRun({"create", Archive()});
  WriteText(Disk("f.txt"), "intact");
  MustRun({"add", Archive(), Disk("f.txt")});
  // Page 1 starts at 280 + 4096; another 32 bytes skip its own header, and 100 more reach into its
  // contents, at offset 4508.
  PatchFileBytes(Archive(), 280 + 1 * 4096 + 32 + 100, std::vector<uint8_t>{0x5A});  // the PFS page
  const std::string Damage = "TFreeSpaceManager.LoadPFS - can not load page, pageNo = 1";
  const TRunResult Ls = Sfs({"ls", Archive()});
  EXPECT_EQ(Ls.Code, 0);
  EXPECT_EQ(Ls.Out, "f.txt\n");
  // Reading goes on with exit code 0, and the damage is told as a warning. For add further down,
  // the same damage is an error with code 2.
  EXPECT_EQ(Ls.Err, "sfs: " + Archive() + ": the free-space maps are damaged (" + Damage +
                        "); the files can be read, the archive cannot be changed\n");
  const TRunResult Cat = Sfs({"cat", Archive(), "f.txt"});
  EXPECT_EQ(Cat.Code, 0);
  EXPECT_EQ(Cat.Out, "intact");
  const TRunResult Add = Sfs({"add", Archive(), Disk("f.txt"), "--to", "x"});
  EXPECT_EQ(Add.Code, 2);
  EXPECT_NE(Add.Err.find(Damage), std::string::npos) << Add.Err;
  // A dry run of a change refuses it as the change would, in one line.
  for (const std::vector<std::string>& Args : {std::vector<std::string>{"add", Archive(), Disk("f.txt"), "-n"},
                                               std::vector<std::string>{"rm", Archive(), "f.txt", "-n"}}) {
    SCOPED_TRACE(Join(Args));
    const TRunResult R = Sfs(Args);
    EXPECT_EQ(R.Code, 2);
    // The line is compared as a whole: in a dry run the damage is the error itself, without the
    // words about files that can still be read.
    EXPECT_EQ(R.Err, "sfs: " + Archive() + ": " + Damage + "\n");
  }
  EXPECT_EQ(Sfs({"check", Archive()}).Code, 1);
}

// Each patch test starts with an archive that holds an Attributes.xml to be replaced and a second
// file that must stay as it is.
class CliPatchTest : public CliTest {
 protected:
  void SetUp() override {
    MustRun({"create", Archive()});
    WriteText(Disk("old/Attributes.xml"), "<old/>");
    WriteText(Disk("other.txt"), "other");
    MustRun({"add", Archive(), Disk("old/Attributes.xml"), Disk("other.txt")});
  }
};

TEST_F(CliPatchTest, ReplacesTheEntry) {
  // The new entry has 6025 bytes and needs two pages, while the old one had 6 bytes in one. The
  // entry has to grow, not just be written over.
  const std::string New = "<Attributes>" + std::string(6000, 'n') + "</Attributes>";
  WriteText(Disk("new/Attributes.xml"), New);
  const TRunResult R = Sfs({"patch", Archive(), "--payload", Disk("new/Attributes.xml")});
  EXPECT_EQ(R.Code, 0) << R.Err;
  EXPECT_EQ(R.Out, "Patch erfolgreich installiert!\n");
  EXPECT_EQ(Cat("Attributes.xml"), New);
  // The other file shares the archive with the replaced one and must not be touched.
  EXPECT_EQ(Cat("other.txt"), "other");

  // A payload under another name is installed as Attributes.xml all the same.
  WriteText(Disk("renamed.xml"), "<renamed/>");
  EXPECT_EQ(Sfs({"patch", Archive(), "--payload", Disk("renamed.xml")}).Code, 0);
  EXPECT_EQ(Cat("Attributes.xml"), "<renamed/>");
  EXPECT_EQ(Sfs({"check", Archive()}).Code, 0);
}

TEST_F(CliPatchTest, MissingPayloadLeavesTheArchiveAlone) {
  const auto Before = ReadFileBytes(Archive());
  const TRunResult R = Sfs({"patch", Archive(), "--payload", Disk("nowhere/Attributes.xml")});
  // A missing payload gives code 1 and the short patch message, without the usual "sfs:" prefix.
  // The archive's bytes stay the same.
  EXPECT_EQ(R.Code, 1);
  EXPECT_EQ(R.Err, "Patch failed!\n");
  EXPECT_EQ(ReadFileBytes(Archive()), Before);
}

// A payload that cannot be staged says why in the system's words and leaves
// nothing behind.
TEST_F(CliPatchTest, APayloadThatCannotBeStagedGivesTheSystemsReason) {
  WriteText(Disk("big-payload.xml"), std::string(100000, 'p'));
  fs::create_directories(Disk("tmp"));
  const auto Before = ReadFileBytes(Archive());
  // The limit is the archive's size plus 1000 bytes, and the payload of 100000 bytes is larger
  // than that. The copy in TMPDIR fails first, before the archive is changed.
  const TRunResult R = RunSfs({"patch", Archive(), "--payload", Disk("big-payload.xml")}, {{"TMPDIR", Disk("tmp")}},
                              static_cast<int64_t>(Before.size()) + 1000);
  EXPECT_EQ(R.Code, 2);
  // The runner's limit makes a write fail with EFBIG, so that is the reason to expect here. The
  // empty tmp folder below shows that the partial copy was removed.
  EXPECT_EQ(R.Err, "sfs: " + Archive() + ": cannot copy the payload: " + std::strerror(EFBIG) + "\n");
  EXPECT_EQ(ReadFileBytes(Archive()), Before);
  EXPECT_TRUE(fs::is_empty(Disk("tmp")));
  // A full disk is ENOSPC, not the generic I/O error.
  const int In = ::open(Disk("big-payload.xml").c_str(), O_RDONLY | O_CLOEXEC);
  // /dev/full answers each write with ENOSPC, which gives a full disk without filling one.
  const int Out = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(In, 0);
  ASSERT_GE(Out, 0);
  EXPECT_EQ(cli::CopyAll(In, Out), ENOSPC);
  ::close(In);
  ::close(Out);
}

TEST_F(CliPatchTest, ProtectedOrMissingArchiveGivesTheLibraryText) {
  WriteText(Disk("pw"), kPassword);
  MustRun({"create", Disk("p.sfs"), "--password", "--password-file", Disk("pw")});
  WriteText(Disk("new/Attributes.xml"), "<x/>");
  // The password in the environment is the right one and still does not help: patch takes no
  // password, so the archive is opened without it and the library's refusal is shown.
  const TRunResult R = Sfs({"patch", Disk("p.sfs"), "--payload", Disk("new/Attributes.xml")},
                           {{"SFS_PASSWORD", kPassword}});
  EXPECT_EQ(R.Code, 2);
  EXPECT_EQ(R.Err, "sfs: " + Disk("p.sfs") + ": " + kInvalidPassword + "\"" + Disk("p.sfs") + "\"\n");
  const TRunResult Missing = Sfs({"patch", Disk("none.sfs"), "--payload", Disk("new/Attributes.xml")});
  EXPECT_EQ(Missing.Code, 2);
  EXPECT_NE(Missing.Err.find("File '" + Disk("none.sfs") + "' not found"), std::string::npos);
}

TEST_F(CliTest, ProgressOnlyOnATerminal) {
  MustRun({"create", Archive()});
  WriteText(Disk("progress-file.bin"), std::string(300000, 'q'));
  // This run stores below p and the next one below q, so the second add does not meet an existing
  // entry.
  const TRunResult Plain = Sfs({"add", Archive(), Disk("progress-file.bin"), "--to", "p"});
  EXPECT_EQ(Plain.Code, 0);
  // Standard error goes to a file here, so no trace of a progress bar may appear in it.
  EXPECT_EQ(Plain.Err, "");

  const TRunResult Tty = RunSfsOnTerminal({"add", Archive(), Disk("progress-file.bin"), "--to", "q"});
  EXPECT_EQ(Tty.Code, 0) << Tty.Err;
  // On the terminal the bar shows the file's name, a percentage and amounts of data. The text is
  // searched for these parts, because the redrawn lines depend on how fast the run goes.
  EXPECT_NE(Tty.Err.find("progress-file.bin"), std::string::npos) << Tty.Err;
  EXPECT_NE(Tty.Err.find("%"), std::string::npos) << Tty.Err;
  EXPECT_NE(Tty.Err.find("KiB"), std::string::npos) << Tty.Err;

  const TRunResult Extract = RunSfsOnTerminal({"extract", Archive(), "q", "-C", Disk("out")});
  EXPECT_EQ(Extract.Code, 0);
  EXPECT_NE(Extract.Err.find("q/progress-file.bin"), std::string::npos) << Extract.Err;
  const TRunResult Check = RunSfsOnTerminal({"check", Archive()});
  EXPECT_EQ(Check.Code, 0);
  // A carriage return moves to the start of the line, which lets the bar be drawn over itself.
  EXPECT_NE(Check.Err.find("\r"), std::string::npos) << Check.Err;
}

// Names on disk are UTF-8; the archive holds the bytes of its Windows code
// page, as the game's own tools write them.
class CliCodePageTest : public CliTest {
 protected:
  // Files named Names below "cp", each holding its own name.
  void WriteNamed(const std::vector<std::string>& Names) {
    // With its own name as contents, a file read back also tells which entry was found. This
    // matters where two names might be taken for the same one.
    for (const std::string& Name : Names) WriteText(Disk("cp/" + Name), Name);
  }
  std::vector<std::string> DiskTree(const std::string& Root) {
    std::vector<std::string> Found;
    for (const auto& E : fs::recursive_directory_iterator(Disk(Root)))
      Found.push_back(fs::relative(E.path(), Disk(Root)).string());
    // Sorted, because the order in which a folder is walked is not fixed. The sorting is by UTF-8
    // bytes, so names with umlauts come after the plain ones.
    std::sort(Found.begin(), Found.end());
    return Found;
  }
};

TEST_F(CliCodePageTest, NamesAreStoredAsCodePageBytesAndShownAsUtf8) {
  WriteNamed({"Größe.xml", "Ärger/Übung.txt"});
  MustRun({"create", Archive()});
  ASSERT_EQ(::chdir(Disk("cp").c_str()), 0);
  MustRun({"add", Archive(), "Größe.xml", "Ärger"});
  // A record holds one name and not a path, so the folder and the file in it appear separately. ö,
  // ß, Ä and Ü take one byte each (F6, DF, C4, DC) instead of two in UTF-8. "\xDC" is a literal of
  // its own because the b after it would be read as a hex digit.
  EXPECT_EQ(RecordNamesOnDisk(Archive()),
            (std::set<std::string>{"\x47\x72\xF6\xDF\x65\x2E\x78\x6D\x6C", "\xC4rger", "\xDC" "bung.txt"}));

  EXPECT_EQ(Sfs({"ls", Archive(), "-R"}).Out, "Größe.xml\nÄrger/\nÄrger/Übung.txt\n");
  EXPECT_EQ(Sfs({"ls", Archive(), "Ärger"}).Out, "Übung.txt\n");
  const TRunResult Json = Sfs({"ls", Archive(), "Ärger", "--json"});
  EXPECT_NE(Json.Out.find("\"path\": \"Ärger/Übung.txt\""), std::string::npos) << Json.Out;
  EXPECT_NE(Json.Out.find("\"name\": \"Übung.txt\""), std::string::npos) << Json.Out;
  EXPECT_EQ(Cat("ärger/übung.txt"), "Ärger/Übung.txt");  // case folds as in the archive
  MustRun({"extract", Archive(), "-C", Disk("out")});
  EXPECT_EQ(DiskTree("out"), (std::vector<std::string>{"Größe.xml", "Ärger", "Ärger/Übung.txt"}));
  EXPECT_EQ(ReadText(Disk("out/Ärger/Übung.txt")), "Ärger/Übung.txt");
  const TRunResult Check = Sfs({"check", Archive()});
  EXPECT_EQ(Check.Code, 0) << Check.Out;

  // The Turkish letters in 1254, chosen on the command line or by the locale.
  MustRun({"create", Disk("tr.sfs")});
  WriteNamed({"ığüşöç İ"});
  MustRun({"add", "--codepage", "1254", Disk("tr.sfs"), "ığüşöç İ"});
  // In 1254 the Turkish letters have their own bytes, for example FD for ı and DD for İ.
  EXPECT_EQ(RecordNamesOnDisk(Disk("tr.sfs")), std::set<std::string>{"\xFD\xF0\xFC\xFE\xF6\xE7 \xDD"});
  // With no --codepage the Turkish locale selects 1254, which gives the right names back. In 1252
  // the same bytes are other letters: FD is ý and DD is Ý, as the next line shows. The archive
  // does not say which code page was used.
  EXPECT_EQ(Sfs({"ls", Disk("tr.sfs")}, {{"LC_ALL", "tr_TR.UTF-8"}}).Out, "ığüşöç İ\n");
  EXPECT_EQ(Sfs({"ls", Disk("tr.sfs"), "--codepage", "1252"}).Out, "ýðüþöç Ý\n");
}

TEST_F(CliCodePageTest, NamesThatFoldedTogetherAsUtf8AreDistinctAndCaseStillFolds) {
  // As UTF-8 each pair differs only in a byte that the name order folds.
  WriteNamed({"Über.txt", "Ìber.txt", "Ê.txt", "Ú.txt", "ö.txt", "Ö.txt"});
  // In UTF-8, Ü is C3 9C and Ì is C3 8C. Read in Windows-1252, 9C and 8C are œ and Œ, the small
  // and capital form of one letter, so a comparison that ignores case would take the two names as
  // equal. As code-page bytes they are DC and CC, two different letters.
  MustRun({"create", Archive()});
  ASSERT_EQ(::chdir(Disk("cp").c_str()), 0);
  MustRun({"add", Archive(), "Über.txt", "Ìber.txt", "Ê.txt", "Ú.txt", "ö.txt"});
  EXPECT_EQ(RecordNamesOnDisk(Archive()),
            (std::set<std::string>{"\xDC" "ber.txt", "\xCC" "ber.txt", "\xCA.txt", "\xDA.txt", "\xF6.txt"}));
  EXPECT_EQ(Cat("Ê.txt"), "Ê.txt");
  EXPECT_EQ(Cat("Ú.txt"), "Ú.txt");
  // Ö and ö are a real pair of capital and small letter, D6 and F6, so the second file is refused
  // as existing.
  const TRunResult Same = Sfs({"add", Archive(), "Ö.txt"});
  EXPECT_EQ(Same.Code, 1);
  EXPECT_NE(Same.Err.find("Ö.txt: exists in the archive"), std::string::npos) << Same.Err;
  // Asked for by the capital letter, the archive returns the contents of the file stored first.
  EXPECT_EQ(Cat("Ö.txt"), "ö.txt");
}

TEST_F(CliCodePageTest, NamesTheCodePageCannotHoldAreRefusedAndTheRestAdded) {
  WriteNamed({"Файл.txt", "ok.txt", "tab\there", "smile\xF0\x9F\x98\x80", "bad\xFF"});
  MustRun({"create", Archive()});
  ASSERT_EQ(::chdir(Disk("cp").c_str()), 0);
  // The source is the current folder itself, which is why the messages name the files with "./" in
  // front. Four of the five names are refused, and the run goes on to the fifth.
  const TRunResult R = Sfs({"add", Archive(), "."});
  EXPECT_EQ(R.Code, 1);
  const std::string NoCodePage = ": cannot be stored in the archive's code page Windows-1252; see --codepage\n";
  // Three names have no form in Windows-1252: Cyrillic letters, an emoji and a byte that is not
  // valid UTF-8. The tab is refused for a different reason, so its message does not suggest
  // another code page.
  for (const std::string& Line :
       {"./Файл.txt" + NoCodePage, "./smile\xF0\x9F\x98\x80" + NoCodePage, "./bad\xFF" + NoCodePage,
        std::string("./tab\there: cannot be stored: its name contains a control character\n")})
    EXPECT_NE(R.Err.find("sfs: " + Archive() + ": " + Line), std::string::npos) << Line << R.Err;
  EXPECT_EQ(RecordNamesOnDisk(Archive()), std::set<std::string>{"ok.txt"});

  // Cyrillic has its code page.
  MustRun({"add", Archive(), "--codepage", "1251", "Файл.txt"});
  // The same name fits with 1251, where its four letters are D4 E0 E9 EB.
  EXPECT_EQ(RecordNamesOnDisk(Archive()), (std::set<std::string>{"ok.txt", "\xD4\xE0\xE9\xEB.txt"}));
  // The code page can be written as a number or with "cp" in front. It has to be given again for
  // reading, or the bytes would be shown as Western letters.
  EXPECT_EQ(Sfs({"ls", Archive(), "--codepage", "cp1251"}).Out, "ok.txt\nФайл.txt\n");
  // mkdir asks the same question.
  const TRunResult Mkdir = Sfs({"mkdir", Archive(), "Папка/x"});
  // The earlier use of 1251 left no mark in the archive: without the option mkdir falls back to
  // Windows-1252 and refuses the Cyrillic folder.
  EXPECT_EQ(Mkdir.Code, 1);
  EXPECT_NE(Mkdir.Err.find("Папка/x: cannot be stored in the archive's code page Windows-1252"), std::string::npos)
      << Mkdir.Err;
  EXPECT_EQ(Sfs({"mkdir", Archive(), "a\tb"}).Code, 1);
  MustRun({"mkdir", Archive(), "--codepage", "1251", "Папка/x"});
  EXPECT_EQ(Sfs({"ls", Archive(), "-R", "--codepage", "1251"}).Out,
            "ok.txt\nПапка/\nПапка/x/\nФайл.txt\n");

  const TRunResult Unknown = Sfs({"ls", Archive(), "--codepage", "utf-8"});
  EXPECT_EQ(Unknown.Code, 2);
  // An unknown code page is a usage error, and the message lists the ones that can be chosen.
  EXPECT_NE(Unknown.Err.find("unknown code page \"utf-8\"; use one of 1250, 1251"), std::string::npos) << Unknown.Err;
}

// Texts of the library that name an entry name it in UTF-8 too.
TEST_F(CliCodePageTest, ErrorLinesAndNotesShowUtf8) {
  MustRun({"create", Archive(), "--method", "zlib"});
  {
    TSingleFileSystem S(Archive(), kModeReadWrite, "", "", "", 0);
    // The library takes stored bytes and not UTF-8, so ü is written as FC here.
    TSFSFileStream F(&S, "Schl\xFCssel.txt", kModeCreate, "file-pw", "", "", 0);
    F.WriteBuffer("secret text", 11);
  }
  // The path is typed in small letters and finds the entry stored with a capital S. The error
  // repeats the name as it was typed, both in the tool's part and in the library's.
  const TRunResult Refused = Sfs({"cat", Archive(), "schlüssel.txt"});
  EXPECT_EQ(Refused.Err, "sfs: " + Archive() +
                             ": schlüssel.txt: TSFSUserFileStream.Create - unable to open file \"/schlüssel.txt\"\n");
  const TRunResult Check = Sfs({"check", Archive()});
  // check was given no name, so it shows the stored one, with the capital S, converted to UTF-8.
  EXPECT_NE(Check.Err.find("\\Schlüssel.txt: has its own password"), std::string::npos) << Check.Err;
}

// An archive whose names were written in the code page by another program.
TEST_F(CliCodePageTest, StoredCodePageNamesListAndExtractAsUtf8) {
  MustRun({"create", Archive()});
  WriteNamed({"one", "two", "three", "four"});
  MustRun({"add", Archive(), Disk("cp/one"), Disk("cp/two"), Disk("cp/three"), Disk("cp/four")});
  // Byte 80 is the euro sign in Windows-1252, so this name is unusual but valid. The next two hold
  // 81 and 9D, to which that code page assigns no character.
  RenameRecordOnDisk(Archive(), "one", "Stra\xDF" "e \x80.txt");
  RenameRecordOnDisk(Archive(), "two", "x\x81y.txt");
  RenameRecordOnDisk(Archive(), "three", "\xC4" "a\x9D");
  // 230 bytes stored, 260 in UTF-8: more than a name on disk may have.
  const std::string Wide = std::string(200, 'w') + std::string(30, '\xE4');
  RenameRecordOnDisk(Archive(), "four", Wide);
  std::string WideUtf8 = std::string(200, 'w');
  for (int I = 0; I < 30; ++I) WideUtf8 += "ä";
  // The listing shows all four names and writes an undefined byte as \x81 or \x9d. It must not
  // fail on them, since it is the way to find out that such names are there.
  EXPECT_EQ(Sfs({"ls", Archive()}).Out, "Straße €.txt\n" + WideUtf8 + "\nx\\x81y.txt\nÄa\\x9d\n");
  const TRunResult Json = Sfs({"ls", Archive(), "--json"});
  EXPECT_NE(Json.Out.find("\"name\": \"x\\\\x81y.txt\""), std::string::npos) << Json.Out;

  const TRunResult R = Sfs({"extract", Archive(), "-C", Disk("out")});
  EXPECT_EQ(R.Code, 1);
  EXPECT_NE(R.Err.find("x\\x81y.txt: refused: name holds the byte 0x81, which Windows-1252 leaves undefined"),
            std::string::npos)
      << R.Err;
  EXPECT_NE(R.Err.find("Äa\\x9d: refused: name holds the byte 0x9D"), std::string::npos) << R.Err;
  EXPECT_NE(R.Err.find(WideUtf8 + ": refused: name is longer than 255 bytes in UTF-8"), std::string::npos) << R.Err;
  // One of four files is written. The refused ones leave nothing behind under a replaced or
  // shortened name.
  EXPECT_EQ(DiskTree("out"), std::vector<std::string>{"Straße €.txt"});
  // The contents show that this is the first file, whose record was renamed.
  EXPECT_EQ(ReadText(Disk("out/Straße €.txt")), "one");

  const TRunResult Check = Sfs({"check", Archive()});
  // check finds the names that extract refuses and ends with code 1, though the pages themselves
  // are undamaged.
  EXPECT_EQ(Check.Code, 1);
  EXPECT_NE(Check.Out.find("directory: \\x\\x81y.txt: extract refuses this name: name holds the byte 0x81"),
            std::string::npos)
      << Check.Out;
}
}  // namespace
}  // namespace sfs
