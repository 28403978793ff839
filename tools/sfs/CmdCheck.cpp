// check.

#include "sfs/ContainerCheck.h"
#include "tools/sfs/ArchivePath.h"
#include "tools/sfs/Commands.h"
#include "tools/sfs/ExtractTree.h"
#include "tools/sfs/Format.h"

namespace sfs::cli {

namespace {

// The finding count closes the line, so the report must be complete by now: RunCheck calls this
// only after FindUnsafeNames has added its findings.
std::string CheckSummary(const TCheckReport& Report) {
  const TCheckStats& S = Report.Stats;
  std::string Text = std::to_string(S.PagesRead) + " pages read, " + std::to_string(S.Files) + " files, " +
                     std::to_string(S.Folders) + " folders, " + std::to_string(S.BlocksChecked) +
                     " compressed blocks checked, " + std::to_string(S.LeakedPages) + " pages leaked: ";
  Text += Report.Findings.empty() ? "no findings" : std::to_string(Report.Findings.size()) + " findings";
  return Text + "\n";
}

// Builds one JSON object from the finished report. Paths and notes are written as they stand, so
// RunCheck must have converted them from stored names beforehand.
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
    // A negative page number means the finding belongs to no page and becomes null; page 0 is a
    // real number and is written as 0. The record number below follows the same rule.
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

// Names that extract refuses are findings too: such an archive cannot be
// unpacked whole. A container that does not open has its findings already.
void FindUnsafeNames(TSession& Session, TCheckReport& Report) {
  std::unique_ptr<TSingleFileSystem> System;
  try {
    // A second, read-only opening with the password RunCheck has already obtained. If it throws,
    // the report keeps just what CheckContainer found.
    System = std::make_unique<TSingleFileSystem>(Session.Archive(), kModeReadOnly, Session.Password(), "", "", 0,
                                                 Session.Settings());
  } catch (const std::exception&) {
    return;
  }
  WalkTree(*System, {}, [&](const TArchiveEntry& E) {
    // An empty reason means the name is accepted. Only the entry's own name is tested, so a file
    // below a refused folder is not reported for that folder's name.
    const std::string Why = StoredNameReason(E.Info.Name, Session.CodePage());
    if (!Why.empty()) {
      std::string Shown;
      // Each name is converted separately and led by a backslash: the path {"a", "b"} is shown as
      // \a\b.
      for (const std::string& Name : E.Path) Shown += "\\" + PrintableName(Name, Session.CodePage());
      // The -1 stands for no page, which CheckJson writes as null; the entry's index serves as the
      // record number.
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
    Session.Progress().Update(P.Done, PrintableName(P.Name, Session.CodePage()));
  });
  Session.Progress().Clear();
  // The checker gives stored names; they are shown in UTF-8.
  for (TCheckFinding& F : Report.Findings) F.Path = PrintableName(F.Path, Session.CodePage());
  // A note's own words are ASCII; only the path in it needs converting.
  for (std::string& Note : Report.Notes) Note = PrintableName(Note, Session.CodePage());
  // Runs after the loops above because its paths are already converted and must not be converted
  // twice, and before any output so that both formats and the exit code take its findings into
  // account.
  FindUnsafeNames(Session, Report);
  if (Options.Json) {
    Session.Out(CheckJson(Report));
  } else {
    std::string Text;
    for (const TCheckFinding& F : Report.Findings) Text += FormatFinding(F) + "\n";
    Session.Out(Text);
    // Notes go out as warnings, apart from the findings; with --json they are part of the object
    // instead.
    for (const std::string& Note : Report.Notes) Session.Warn("", "note: " + Note);
    Session.Out(CheckSummary(Report));
  }
  // The exit code depends on the report alone, whichever format was printed.
  return Report.Clean() ? kExitDone : kExitPartly;
}

}  // namespace sfs::cli
