// The patch procedure without a window: builds a small demo archive that holds
// an old Attributes.xml, puts a new Attributes.xml in a tool folder beside it,
// runs the same patch procedure as the window and prints what it shows.
// Everything lives in a temporary folder that is removed at the end.

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>

#include "patch_tool/Dialogs.h"
#include "patch_tool/PatchProcedure.h"
#include "platform/Exception.h"
#include "sfs/SingleFileSystem.h"

namespace {

constexpr const char* kDemoTitle = "quillmoor-patch-demo";
constexpr const char* kOldAttributes = "<?xml version=\"1.0\"?>\n<Attributes version=\"1\"/>\n";
constexpr const char* kNewAttributes =
    "<?xml version=\"1.0\"?>\n<Attributes version=\"2\">\n  <Attribute name=\"patched\" value=\"true\"/>\n"
    "</Attributes>\n";
constexpr const char* kCannotCreateEntry = "Could not create the demo entry, code ";
constexpr const char* kCannotWriteEntry = "Could not write the demo entry.";
constexpr const char* kCannotMakeFolder = "Cannot create a temporary folder.";

// Message boxes become lines on the terminal.
class TConsoleDialogs final : public sfs::IDialogs {
 public:
  std::string ApplicationTitle() const override { return kDemoTitle; }
  // No file can be chosen on a terminal, so the answer is false and the path argument stays
  // untouched.
  bool ExecuteOpen(const sfs::TOpenDialogSettings&, std::string&) override { return false; }
  void ShowMessageBox(sfs::TMessageKind Kind, const std::string& Caption, const std::string& Text) override {
    std::cout << (Kind == sfs::TMessageKind::Error ? "[error box, " : "[message box, ") << Caption << "] " << Text
              << "\n";
  }
};

// Container is a local, so it is destroyed before ReadEntry or RunPatch opens the same archive.
void WriteOldEntry(const std::string& Archive) {
  sfs::TSingleFileSystem Container(Archive, sfs::kModeCreate, "", "", "", 0);
  const int32_t Handle = Container.FileOpen(sfs::kPatchEntryName, sfs::kModeCreate, "", "", "");
  // A negative handle is the error code itself, so it goes into the message as it stands.
  if (Handle < 0) throw sfs::Exception(kCannotCreateEntry + std::to_string(Handle));
  const std::string Bytes = kOldAttributes;
  const int32_t Written = Container.FileWrite(Handle, Bytes.data(), static_cast<int32_t>(Bytes.size()));
  // The entry is closed before the count is checked, so the handle is released even when the next
  // line throws.
  Container.FileClose(Handle);
  if (Written != static_cast<int32_t>(Bytes.size())) throw sfs::Exception(kCannotWriteEntry);
}

// The entry's bytes, or a note when it is not there.
std::string ReadEntry(const std::string& Archive) {
  sfs::TSingleFileSystem Container(Archive, sfs::kModeReadOnly, "", "", "", 0);
  if (!Container.FileExists(sfs::kPatchEntryName)) return "(no entry)\n";
  const int32_t Handle = Container.FileOpen(sfs::kPatchEntryName, sfs::kModeReadOnly, "", "", "");
  if (Handle < 0) return "(entry cannot be opened)\n";
  std::string Bytes;
  char Buffer[4096];
  // Got is both the loop condition and the number of bytes to append, so a short last block adds
  // only what was read; zero or a negative result ends the loop.
  for (int32_t Got; (Got = Container.FileRead(Handle, Buffer, sizeof Buffer)) > 0;) Bytes.append(Buffer, Got);
  Container.FileClose(Handle);
  return Bytes;
}

// Returns the exit code of the program: 0 only when the guarded steps ran through and RunPatch
// reported success, else 1.
int RunDemo(const std::filesystem::path& Folder) {
  const std::string Archive = (Folder / "resources.sfs").string();
  const std::filesystem::path ToolFolder = Folder / "tool";
  std::filesystem::create_directory(ToolFolder);
  // The stream is a temporary that is closed at the end of this statement, so the payload is
  // completely on disk before RunPatch looks for it.
  std::ofstream(ToolFolder / sfs::kPatchEntryName, std::ios::binary) << kNewAttributes;

  TConsoleDialogs Dialogs;
  // Starts as false so that an exception before or inside RunPatch cannot count as a patched
  // archive.
  bool Patched = false;
  const bool Ran = sfs::RunGuarded(Dialogs, [&] {
    WriteOldEntry(Archive);
    std::cout << "Demo archive " << Archive << " holds " << sfs::kPatchEntryName << ":\n" << ReadEntry(Archive);
    std::cout << "Payload " << (ToolFolder / sfs::kPatchEntryName).string() << ":\n" << kNewAttributes;
    std::cout << "Running the patch procedure...\n";
    // The folder gets a trailing slash because ExecutableFolder, which supplies this argument in
    // the window program, returns one too.
    Patched = sfs::RunPatch(Archive, ToolFolder.string() + "/", Dialogs);
    std::cout << "The archive now holds " << sfs::kPatchEntryName << ":\n" << ReadEntry(Archive);
  });
  return Ran && Patched ? 0 : 1;
}

}  // namespace

int main() {
  std::error_code Ec;
  std::string Pattern = (std::filesystem::temp_directory_path(Ec) / "quillmoor-patch-demo-XXXXXX").string();
  // Ec is tested first so that mkdtemp never runs on a pattern without its folder. mkdtemp then
  // replaces the six X characters in place, which is why Pattern is a writable string and holds
  // the real folder name afterwards.
  if (Ec || !mkdtemp(Pattern.data())) {
    std::cerr << kCannotMakeFolder << "\n";
    return 1;
  }
  const int Result = RunDemo(Pattern);
  // The result is already kept, and Ec takes up a failed removal, so cleaning up neither throws
  // nor changes the exit code.
  std::filesystem::remove_all(Pattern, Ec);
  return Result;
}
