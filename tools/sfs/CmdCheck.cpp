// check and patch.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/DiskFolder.h"
#include "sfs/ContainerCheck.h"
#include "sfs/FileStream.h"
#include "tools/sfs/ArchivePath.h"
#include "tools/sfs/Commands.h"
#include "tools/sfs/ExtractTree.h"
#include "tools/sfs/Format.h"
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

std::string CheckSummary(const TCheckReport& Report) {
  const TCheckStats& S = Report.Stats;
  std::string Text = std::to_string(S.PagesRead) + " pages read, " + std::to_string(S.Files) + " files, " +
                     std::to_string(S.Folders) + " folders, " + std::to_string(S.BlocksChecked) +
                     " compressed blocks checked, " + std::to_string(S.LeakedPages) + " pages leaked: ";
  Text += Report.Findings.empty() ? "no findings" : std::to_string(Report.Findings.size()) + " findings";
  return Text + "\n";
}

std::string CheckJson(const TCheckReport& Report) {
  TJsonWriter J;
  J.BeginObject();
  J.Key("clean");
  J.Bool(Report.Clean());
  J.Key("findings");
  J.BeginArray();
  for (const TCheckFinding& F : Report.Findings) {
    J.BeginObject();
    J.Key("area");
    J.String(CheckAreaName(F.Area));
    J.Key("page");
    if (F.PageNo >= 0)
      J.Number(int64_t{F.PageNo});
    else
      J.Null();
    J.Key("record");
    if (F.RecordNo >= 0)
      J.Number(int64_t{F.RecordNo});
    else
      J.Null();
    J.Key("path");
    J.String(F.Path);
    J.Key("text");
    J.String(F.Text);
    J.EndObject();
  }
  J.EndArray();
  J.Key("notes");
  J.BeginArray();
  for (const std::string& Note : Report.Notes) J.String(Note);
  J.EndArray();
  const TCheckStats& S = Report.Stats;
  J.Key("stats");
  J.BeginObject();
  J.Key("page_count");
  J.Number(int64_t{S.PageCount});
  J.Key("pages_read");
  J.Number(int64_t{S.PagesRead});
  J.Key("used_pages");
  J.Number(int64_t{S.UsedPages});
  J.Key("owned_pages");
  J.Number(int64_t{S.OwnedPages});
  J.Key("leaked_pages");
  J.Number(int64_t{S.LeakedPages});
  J.Key("files");
  J.Number(int64_t{S.Files});
  J.Key("folders");
  J.Number(int64_t{S.Folders});
  J.Key("compressed_files");
  J.Number(int64_t{S.CompressedFiles});
  J.Key("blocks_checked");
  J.Number(S.BlocksChecked);
  J.Key("bytes_checked");
  J.Number(S.BytesChecked);
  J.EndObject();
  J.EndObject();
  return J.Text();
}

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
    std::error_code Ec;
    std::filesystem::copy_file(Payload, FPath, Ec);
    if (Ec) RaiseText("cannot copy the payload: " + Ec.message());
    struct stat St{};
    if (::stat(Payload.c_str(), &St) == 0) {
      const timespec Times[2] = {St.st_atim, St.st_mtim};
      ::utimensat(AT_FDCWD, FPath.c_str(), Times, 0);
    }
  }
  ~TStagedPayload() {
    if (FFolder.empty()) return;
    std::error_code Ec;
    std::filesystem::remove_all(FFolder, Ec);
  }
  TStagedPayload(const TStagedPayload&) = delete;
  TStagedPayload& operator=(const TStagedPayload&) = delete;

  const std::string& Path() const { return FPath; }

 private:
  std::string FFolder;
  std::string FPath;
};

// Names that extract refuses are findings too: such an archive cannot be
// unpacked whole. A container that does not open has its findings already.
void FindUnsafeNames(TSession& Session, TCheckReport& Report) {
  std::unique_ptr<TSingleFileSystem> System;
  try {
    System = std::make_unique<TSingleFileSystem>(Session.Archive(), kModeReadOnly, Session.Password(), "", "", 0);
  } catch (const std::exception&) {
    return;
  }
  WalkTree(*System, {}, [&](const TArchiveEntry& E) {
    const std::string Why = UnsafeNameReason(E.Info.Name);
    if (!Why.empty()) {
      std::string Shown;
      for (const std::string& Name : E.Path) Shown += "\\" + PrintableName(Name);
      Report.Findings.push_back({TCheckArea::Directory, -1, E.Info.Index, Shown, "extract refuses this name: " + Why});
    }
    return true;
  });
}

}  // namespace

int RunCheck(TSession& Session, const TCheckOptions& Options) {
  Session.ObtainPassword();
  TCheckReport Report = CheckContainer(Session.Archive(), Session.Password(), [&](const TCheckProgress& P) {
    Session.Progress().SetTotal(P.Total);
    Session.Progress().Update(P.Done, P.Name);
  });
  Session.Progress().Clear();
  FindUnsafeNames(Session, Report);
  if (Options.Json) {
    Session.Out(CheckJson(Report));
  } else {
    std::string Text;
    for (const TCheckFinding& F : Report.Findings) Text += FormatFinding(F) + "\n";
    Session.Out(Text);
    for (const std::string& Note : Report.Notes) Session.Warn("", "note: " + Note);
    Session.Out(CheckSummary(Report));
  }
  return Report.Clean() ? kExitDone : kExitPartly;
}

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
