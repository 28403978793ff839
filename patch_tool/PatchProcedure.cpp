#include "patch_tool/PatchProcedure.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>

#include "patch_tool/WinePath.h"
#include "sfs/FileStream.h"
#include "sfs/SingleFileSystem.h"

namespace sfs {

namespace {

// Import settings: any attributes (folders included), recurse, ask before
// replacing a name (never needed: the entry was deleted), no file password.
constexpr int32_t kImportAttributeMask = 63;
constexpr bool kImportRecurse = true;
constexpr bool kImportAskPassword = false;
constexpr uint8_t kNoCompression = 0;

bool IsReadableFile(const std::string& Path) {
  std::error_code Ec;
  if (!std::filesystem::is_regular_file(Path, Ec)) return false;
  std::ifstream In(Path, std::ios::binary);
  return In.is_open();
}

}  // namespace

bool RunPatch(const std::string& PathText, const std::string& ToolFolder, IDialogs& Dialogs) {
  const std::string ContainerPath = ResolveWinePath(PathText);
  std::string PayloadPath = ToolFolder;
  if (!PayloadPath.empty() && PayloadPath.back() != '/') PayloadPath += '/';
  PayloadPath += kPatchEntryName;

  auto Container = std::make_unique<TSingleFileSystem>(ContainerPath, kModeReadWrite, "", "", "", kNoCompression);
  // Deleting first would lose the entry for good when there is nothing to import.
  if (!IsReadableFile(PayloadPath)) {
    Container.reset();
    ShowErrorMessage(Dialogs, kPatchFailed);
    return false;
  }
  // One change: kept only when the new entry reads back as the payload.
  Container->BeginUpdate();
  Container->DeleteFile(kPatchEntryName);
  Container->ImportFiles(PayloadPath, "", kImportAttributeMask, kImportRecurse, kImportAsk, kImportAskPassword);
  bool Patched = EntryMatchesFile(*Container, kPatchEntryName, PayloadPath);
  if (Patched)
    Patched = Container->Commit();
  else
    Container->Rollback();
  // Closed before the box shows: the run is over and nothing stays open while the user reads.
  Container.reset();
  if (Patched)
    ShowCustomMessage(Dialogs, kPatchSucceeded);
  else
    ShowErrorMessage(Dialogs, kPatchFailed);
  return Patched;
}

}  // namespace sfs
