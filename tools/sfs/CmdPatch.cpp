// patch: what the patch window does, from the command line.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include "platform/DiskFolder.h"
#include "platform/Exception.h"
#include "sfs/FileStream.h"
#include "tools/sfs/Commands.h"
#include "tools/sfs/Io.h"

namespace sfs::cli {

namespace {

// The patch procedure's texts and settings.
constexpr const char* kPatchEntryName = "Attributes.xml";
constexpr const char* kPatchSucceeded = "Patch erfolgreich installiert!";
constexpr const char* kPatchFailed = "Patch failed!";
constexpr int32_t kPatchAttributeMask = 63;  // any attributes, folders included
constexpr bool kPatchRecurse = true;
constexpr bool kPatchAskPassword = false;

bool IsReadableFile(const std::string& Path) {
  struct stat St{};
  if (::stat(Path.c_str(), &St) != 0 || !S_ISREG(St.st_mode)) return false;
  const int Fd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (Fd < 0) return false;
  char Byte;
  const bool Readable = ::read(Fd, &Byte, 1) >= 0;
  ::close(Fd);
  return Readable;
}

// A payload under another name is imported from a private copy named
// Attributes.xml, with the payload's time: the import takes the entry's
// name from the file it is given.
class TStagedPayload {
 public:
  explicit TStagedPayload(const std::string& Payload) {
    if (std::filesystem::path(Payload).filename() == kPatchEntryName) {
      FPath = Payload;
      return;
    }
    const char* Tmp = std::getenv("TMPDIR");
    std::string Template = std::string(Tmp && *Tmp ? Tmp : "/tmp") + "/sfs-patch-XXXXXX";
    if (::mkdtemp(Template.data()) == nullptr) RaiseText("cannot make a temporary folder: " + std::string(std::strerror(errno)));
    FFolder = Template;
    FPath = FFolder + "/" + kPatchEntryName;
    // Copied by hand: the library's copy says "Input/output error" for a full disk.
    if (const int Error = Copy(Payload, FPath); Error != 0) {
      RemoveFolder();
      RaiseText("cannot copy the payload: " + std::string(std::strerror(Error)));
    }
  }
  ~TStagedPayload() { RemoveFolder(); }
  TStagedPayload(const TStagedPayload&) = delete;
  TStagedPayload& operator=(const TStagedPayload&) = delete;

  const std::string& Path() const { return FPath; }

 private:
  // 0, or the errno of the step that failed; the copy keeps the payload's times.
  static int Copy(const std::string& From, const std::string& To) {
    const int In = ::open(From.c_str(), O_RDONLY | O_CLOEXEC);
    if (In < 0) return errno;
    struct stat St{};
    if (::fstat(In, &St) != 0) St.st_mode = 0644;
    const int Out = ::open(To.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, St.st_mode & 0777);
    int Error = Out < 0 ? errno : CopyAll(In, Out);
    if (Out >= 0) {
      if (Error == 0) {
        const timespec Times[2] = {St.st_atim, St.st_mtim};
        ::futimens(Out, Times);
      }
      if (::close(Out) != 0 && Error == 0) Error = errno;
    }
    ::close(In);
    return Error;
  }

  void RemoveFolder() {
    if (FFolder.empty()) return;
    std::error_code Ec;
    std::filesystem::remove_all(FFolder, Ec);
  }

  std::string FFolder;
  std::string FPath;
};

}  // namespace

int RunPatch(TSession& Session, const TPatchOptions& Options) {
  const std::string Payload = Options.Payload.empty() ? ExecutableFolder() + kPatchEntryName : Options.Payload;
  // As the patch window does: read and write, shared, empty password.
  auto System =
      std::make_unique<TSingleFileSystem>(Session.Archive(), kModeReadWrite, "", "", "", 0, Session.Settings());
  // Deleting first would lose the entry for good when there is nothing to import.
  if (!IsReadableFile(Payload)) {
    System.reset();
    WriteAll(2, std::string(kPatchFailed) + "\n");
    return kExitPartly;
  }
  const TStagedPayload Staged(Payload);
  // One change: kept only when the new entry reads back as the payload.
  System->BeginUpdate();
  System->DeleteFile(kPatchEntryName);
  System->ImportFiles(Staged.Path(), "", kPatchAttributeMask, kPatchRecurse, kImportAsk, kPatchAskPassword);
  bool Patched = EntryMatchesFile(*System, kPatchEntryName, Staged.Path());
  if (Patched)
    Patched = System->Commit();
  else
    System->Rollback();
  System.reset();
  if (!Patched) {
    WriteAll(2, std::string(kPatchFailed) + "\n");
    return kExitPartly;
  }
  Session.Out(std::string(kPatchSucceeded) + "\n");
  return kExitDone;
}

}  // namespace sfs::cli
