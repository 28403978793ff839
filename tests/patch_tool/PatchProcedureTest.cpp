// Built once the container object exists: patches real containers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "patch_tool/MainForm.h"
#include "patch_tool/PatchProcedure.h"
#include "patch_tool/PatchToolSupport.h"
#include "platform/Exception.h"
#include "sfs/SingleFileSystem.h"

namespace sfs {
namespace {

namespace fs = std::filesystem;

const std::string kOld = "<Attributes version=\"1\"/>";
// Far longer than the old entry, 5037 bytes against 25, so the replacement has to grow the entry
// and cannot pass by overwriting bytes in place.
const std::string kNew = "<Attributes version=\"2\">" + std::string(5000, 'x') + "</Attributes>";
const std::string kOther = "other entry";
const TShownBox kSucceeded{TMessageKind::Custom, "Title of the test", "Patch erfolgreich installiert!"};
const TShownBox kFailed{TMessageKind::Error, "Error", "Patch failed!"};

using TEntries = std::map<std::string, std::string>;

// Returns void because the ASSERT macros need it. The container object ends with the function, so
// callers may open the same file afterwards. Without a password, the question and answer are
// passed empty too.
void CreateContainer(const std::string& Path, const TEntries& Entries, const std::string& Password = "") {
  TSingleFileSystem Container(Path, kModeCreate, Password, Password.empty() ? "" : "Question?",
                              Password.empty() ? "" : "Answer", 0);
  for (const auto& [Name, Bytes] : Entries) {
    const int32_t Handle = Container.FileOpen(Name, kModeCreate, "", "", "");
    // A negative handle means the entry could not be opened, and nothing may be written through
    // it.
    ASSERT_GE(Handle, 0) << Name;
    ASSERT_EQ(Container.FileWrite(Handle, Bytes.data(), static_cast<int32_t>(Bytes.size())),
              static_cast<int32_t>(Bytes.size()));
    Container.FileClose(Handle);
  }
}

// The entry's bytes; nullopt when the container has no such entry.
std::optional<std::string> ReadEntry(const std::string& Path, const std::string& Name) {
  // Opens without a password, so it suits unprotected containers only. Read-only mode fits its use
  // as a check after the patch.
  TSingleFileSystem Container(Path, kModeReadOnly, "", "", "", 0);
  if (!Container.FileExists(Name)) return std::nullopt;
  const int32_t Handle = Container.FileOpen(Name, kModeReadOnly, "", "", "");
  if (Handle < 0) return std::nullopt;
  // One read of up to 65536 bytes has to deliver the whole entry; the longest one here has 5037. A
  // longer entry would come back cut off, so raise the size along with the test data.
  std::string Bytes(1 << 16, '\0');
  // A negative result from FileRead is clamped to 0, so a failed read gives an empty string
  // instead of a huge size after the cast.
  Bytes.resize(static_cast<size_t>(std::max(0, Container.FileRead(Handle, Bytes.data(), 1 << 16))));
  Container.FileClose(Handle);
  return Bytes;
}

class PatchProcedureTest : public ::testing::Test {
 protected:
  // Puts the new content in the tool folder under the same name as the entry it replaces. Tests of
  // a bad payload remove it again.
  void SetUp() override { WriteFile(FTemp.Path() / "tool/Attributes.xml", kNew); }
  std::string ToolFolder() const { return (FTemp.Path() / "tool").string() + "/"; }

  TTempFolder FTemp;
  // This and FArchive are built from FTemp, so FTemp has to be declared before both.
  TScopedEnv FPrefix{"WINEPREFIX", FTemp.Path().c_str()};
  const std::string FArchive = FTemp / "resources.sfs";
  TRecordingDialogs FDialogs;
};

TEST_F(PatchProcedureTest, ReplacesTheEntryWithThePayload) {
  const struct {
    const char* Case;
    TEntries Entries;
  } Cases[] = {
      {"with the entry", {{"Attributes.xml", kOld}, {"Other.txt", kOther}}},
      {"without the entry", {{"Other.txt", kOther}}},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Case);
    // The cases share one recording object, and the comparison below expects exactly one box. The
    // archive path is shared as well, so the second case creates its container where the first one
    // was patched.
    FDialogs.Boxes.clear();
    CreateContainer(FArchive, C.Entries);
    EXPECT_TRUE(RunPatch(FArchive, ToolFolder(), FDialogs));
    EXPECT_EQ(FDialogs.Boxes, std::vector<TShownBox>{kSucceeded});
    EXPECT_EQ(ReadEntry(FArchive, "Attributes.xml"), kNew);
    // The patch must leave the other entry alone, whether it replaced an entry or added one.
    EXPECT_EQ(ReadEntry(FArchive, "Other.txt"), kOther);
  }
}

TEST_F(PatchProcedureTest, PatchingTwiceSucceedsBothTimes) {
  CreateContainer(FArchive, {{"Attributes.xml", kOld}});
  EXPECT_TRUE(RunPatch(FArchive, ToolFolder(), FDialogs));
  // This run meets an archive that already holds the new entry, and it has to succeed all the
  // same.
  EXPECT_TRUE(RunPatch(FArchive, ToolFolder(), FDialogs));
  EXPECT_EQ(FDialogs.Boxes, (std::vector<TShownBox>{kSucceeded, kSucceeded}));
  EXPECT_EQ(ReadEntry(FArchive, "Attributes.xml"), kNew);
}

TEST_F(PatchProcedureTest, DrivePathResolvesThroughTheWinePrefix) {
  const fs::path Game = FTemp.Path() / "drive_c/Programme/Brindlecast/Quillmoor/resources.sfs";
  fs::create_directories(Game.parent_path());
  CreateContainer(Game.string(), {{"Attributes.xml", kOld}});
  // The default path is a Windows drive path. The fixture's WINEPREFIX leads it to the file
  // created above, not to the user's own prefix.
  EXPECT_TRUE(RunPatch(kDefaultContainerPath, ToolFolder(), FDialogs));
  EXPECT_EQ(ReadEntry(Game.string(), "Attributes.xml"), kNew);
}

TEST_F(PatchProcedureTest, UnreadablePayloadLeavesTheContainerUnchanged) {
  const struct {
    const char* Case;
    bool PayloadIsFolder;
  } Cases[] = {{"payload missing", false}, {"payload is a folder", true}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Case);
    FDialogs.Boxes.clear();
    fs::remove_all(FTemp.Path() / "tool");
    // A folder at the payload's path exists but cannot be read as a file, so a mere test for
    // existence would not catch this case.
    if (C.PayloadIsFolder) fs::create_directories(FTemp.Path() / "tool/Attributes.xml");
    CreateContainer(FArchive, {{"Attributes.xml", kOld}});
    const std::string Before = ReadFile(FArchive);
    EXPECT_FALSE(RunPatch(FArchive, ToolFolder(), FDialogs));
    EXPECT_EQ(FDialogs.Boxes, std::vector<TShownBox>{kFailed});
    // Compared with == inside EXPECT_TRUE so that a failure prints the short message and not two
    // binary files.
    EXPECT_TRUE(ReadFile(FArchive) == Before) << "container bytes changed";
    EXPECT_EQ(ReadEntry(FArchive, "Attributes.xml"), kOld);
  }
}

TEST_F(PatchProcedureTest, LibraryErrorsPassUnchangedAndShowNothing) {
  WriteFile(FTemp / "garbage.sfs", std::string(4096, 'G'));
  const std::string Missing = FTemp / "missing.sfs";
  const std::string Before = ReadFile(FTemp / "garbage.sfs");
  // The slash operator of TTempFolder returns std::string, so both elements have the same type and
  // the braced list can be deduced.
  for (const std::string& Path : {Missing, FTemp / "garbage.sfs"}) {
    SCOPED_TRACE(Path);
    EXPECT_THROW(RunPatch(Path, ToolFolder(), FDialogs), Exception);
  }
  // The loop above already shows that a missing file throws; this second run exists to read the
  // message. The error must reach the caller, as the box list stays empty.
  try {
    RunPatch(Missing, ToolFolder(), FDialogs);
  } catch (const Exception& E) {
    EXPECT_EQ(std::string(E.what()), "File '" + Missing + "' not found");
  }
  EXPECT_TRUE(FDialogs.Boxes.empty());
  // Trying to patch a missing archive must not create one.
  EXPECT_FALSE(fs::exists(Missing));
  EXPECT_TRUE(ReadFile(FTemp / "garbage.sfs") == Before);
}

TEST_F(PatchProcedureTest, PasswordProtectedContainerIsRefusedAndUnchanged) {
  CreateContainer(FArchive, {{"Attributes.xml", kOld}}, "secret");
  const std::string Before = ReadFile(FArchive);
  try {
    RunPatch(FArchive, ToolFolder(), FDialogs);
    // Reached only when RunPatch returns normally, which would otherwise let the test pass without
    // checking anything.
    ADD_FAILURE() << "a protected container was opened without its password";
  } catch (const Exception& E) {
    EXPECT_EQ(std::string(E.what()),
              "TSingleFileSystem.Create - invalid password specified, file name = \"" + FArchive + "\"");
  }
  EXPECT_TRUE(FDialogs.Boxes.empty());
  EXPECT_TRUE(ReadFile(FArchive) == Before) << "container bytes changed";
}

// The window wired to the real procedure, as the program wires it.
TEST_F(PatchProcedureTest, WindowPatchesTheTypedPathAndShowsErrorsInTheErrorBox) {
  CreateContainer(FArchive, {{"Attributes.xml", kOld}});
  // The result of RunPatch is dropped because it shows its own success box, while its exceptions
  // pass through the action to the window.
  TMainForm Form(FDialogs, [this](const std::string& PathText) { RunPatch(PathText, ToolFolder(), FDialogs); });
  Form.ePath->setText(QString::fromStdString(FArchive));
  // Needed because setText does not run the check. The prefix holds no default file, so the button
  // starts disabled and would ignore the click.
  Form.CheckPath();
  ASSERT_TRUE(Form.bPatch->isEnabled());

  QTest::mouseClick(Form.bPatch, Qt::LeftButton);
  EXPECT_EQ(ReadEntry(FArchive, "Attributes.xml"), kNew);

  const std::string Missing = FTemp / "typed/missing.sfs";
  Form.ePath->clear();
  QTest::keyClicks(Form.ePath, QString::fromStdString(Missing));
  // Typing left the button enabled although the file is missing, which is how a library error can
  // arise from a click at all.
  ASSERT_TRUE(Form.bPatch->isEnabled());
  QTest::mouseClick(Form.bPatch, Qt::LeftButton);
  EXPECT_EQ(FDialogs.Boxes,
            (std::vector<TShownBox>{kSucceeded, {TMessageKind::Error, "Error", "File '" + Missing + "' not found"}}));
}

}  // namespace
}  // namespace sfs
