// ls and cat.

#include <cstdio>
#include <memory>
#include <vector>

#include "sfs/AdvancedFileStream.h"
#include "sfs/FileStream.h"
#include "tools/sfs/ArchivePath.h"
#include "tools/sfs/Commands.h"
#include "tools/sfs/Format.h"
#include "tools/sfs/Io.h"
#include "tools/sfs/Methods.h"

namespace sfs::cli {

namespace {

// Lists a folder or a single file, and copies one stored file to standard output. A listing first
// collects rows from the tree walk, then opens the files for method and logical size only if the
// long or JSON form needs them, and finally formats all rows into one output. Copying reads a
// stream in chunks of at most this size, 1048576 bytes, and checks the total against the size the
// stream gave. Problems with an entry are reported through the session, whose exit code both
// commands return.
constexpr int32_t kCopyChunk = 1 << 20;

// One listed entry. Method and Size mean something only when Known is true, so check it before
// using them; it stays false for folders, files with their own password, names that cannot be
// addressed and files that failed to open.
struct TRow {
  TArchiveEntry Entry;
  std::string Shown;   // the name as listed, relative to the listed folder
  bool Known = false;  // method and logical size were read
  uint8_t Method = 0;
  int64_t Size = 0;
};

// Method and logical size come from the stored file itself. Files with a
// password of their own are not opened: listing never asks for passwords.
void ReadDetails(TSession& Session, TSingleFileSystem& System, TRow& Row) {
  const TEntryInfo& Info = Row.Entry.Info;
  // Streams are opened by path, so a name that cannot be addressed has no way to be opened.
  if (Info.IsDirectory || Info.HasPassword || !Addressable(Info.Name)) return;
  try {
    TSFSFileStream Stream(&System, LibraryPath(Row.Entry.Path), kModeReadOnly, "", "", "", 0);
    Row.Method = Stream.Inner().Method();
    Row.Size = Stream.GetSize();
    // Set last: if GetSize throws after the method was read, the row still counts as unknown.
    Row.Known = true;
  } catch (const std::exception& E) {
    // A file that fails is reported but keeps its row, and the listing goes on with the next one.
    Session.EntryFailed(DisplayPath(Row.Entry.Path, Session.CodePage()),
                        ShownError(E.what(), Row.Entry.Path, Session.CodePage()));
  }
}

// Formats one line of the long listing. A dash marks what does not apply to a folder, a question
// mark a size or method that could not be read; the ratio shows a dash in both cases. The stored
// size comes from the directory record, so it is known for files that were never opened.
std::string LongLine(const TRow& Row) {
  const TEntryInfo& Info = Row.Entry.Info;
  const bool Folder = Info.IsDirectory;
  const std::string Size = Folder ? "-" : Row.Known ? std::to_string(Row.Size) : "?";
  const std::string Stored = Folder ? "-" : std::to_string(Info.Size);
  const std::string Ratio = Folder || !Row.Known ? "-" : RatioText(Row.Size, Info.Size);
  const std::string Method = Folder ? "-" : Row.Known ? MethodName(Row.Method) : "?";
  char Buf[160];
  std::snprintf(Buf, sizeof Buf, "%s %12s %12s %7s %-10s %s  ", AttributeFlags(Info.Attributes, Info.HasPassword).c_str(),
                Size.c_str(), Stored.c_str(), Ratio.c_str(), Method.c_str(), LocalTimeText(Info.LastWriteTime).c_str());
  // The name is added outside the fixed buffer, so a long one is not cut.
  return Buf + Row.Shown + "\n";
}

// Writes the same keys for every row, so a reader can rely on them being there; values that are
// not known become null. A folder has size 0 here, not the dash of the long listing, and its
// method and ratio are null because Known is never set for it.
void JsonRow(TJsonWriter& J, const TRow& Row, const TCodePage& CodePage) {
  const TEntryInfo& Info = Row.Entry.Info;
  J.BeginObject();
  J.Key("path");
  J.String(DisplayPath(Row.Entry.Path, CodePage));
  J.Key("name");
  J.String(CodePage.ToUtf8Shown(Info.Name));
  J.Key("type");
  J.String(Info.IsDirectory ? "folder" : "file");
  J.Key("size");
  if (Info.IsDirectory)
    J.Number(int64_t{0});
  else if (Row.Known)
    J.Number(Row.Size);
  else
    J.Null();
  J.Key("stored_size");
  J.Number(Info.Size);
  J.Key("method");
  if (Row.Known)
    J.String(MethodName(Row.Method));
  else
    J.Null();
  J.Key("method_number");
  if (Row.Known)
    J.Number(int64_t{Row.Method});
  else
    J.Null();
  J.Key("ratio");
  // The test for a size above 0 avoids dividing by zero for an empty file. The value is the
  // percentage saved: 250 stored bytes for 1000 logical ones give 75, and 1200 for 1000 give -20.
  if (Row.Known && Row.Size > 0)
    J.Number((1.0 - static_cast<double>(Info.Size) / static_cast<double>(Row.Size)) * 100.0);
  else
    J.Null();
  J.Key("attributes");
  J.Number(int64_t{Info.Attributes});
  J.Key("flags");
  J.String(AttributeFlags(Info.Attributes, Info.HasPassword));
  J.Key("has_password");
  J.Bool(Info.HasPassword);
  J.Key("modified");
  J.String(LocalTimeIso(Info.LastWriteTime));
  J.Key("created");
  J.String(LocalTimeIso(Info.CreationTime));
  J.Key("accessed");
  J.String(LocalTimeIso(Info.LastAccessTime));
  J.EndObject();
}

// Drops the first Base.size() names, so Path must lie at or below Base: with base a, b the path a,
// b, c leaves c.
std::string Relative(const TArchivePath& Base, const TArchivePath& Path, const TCodePage& CodePage) {
  TArchivePath Rest(Path.begin() + static_cast<std::ptrdiff_t>(Base.size()), Path.end());
  return DisplayPath(Rest, CodePage);
}

}  // namespace

int RunList(TSession& Session, const TListOptions& Options) {
  auto System = Session.Open(kModeReadOnly);
  TArchivePath Base;
  TArchiveEntry Top;
  const bool Parsed = ParseArchivePath(Options.Path, Session.CodePage(), Base);
  if (!Parsed || !LookUp(*System, Base, Top)) {
    // Text that could not be parsed has no path to display, so it is shown as typed.
    Session.EntryFailed(Parsed ? DisplayPath(Base, Session.CodePage()) : Options.Path, "not found");
    return Session.ExitCode();
  }
  std::vector<TRow> Rows;
  if (!Top.Info.IsDirectory) {
    // A single file is listed under its whole path, since there is no listed folder to be relative
    // to.
    Rows.push_back({Top, DisplayPath(Base, Session.CodePage())});
  } else {
    WalkTree(*System, Base, [&](const TArchiveEntry& Entry) {
      std::string Shown = Relative(Base, Entry.Path, Session.CodePage());
      if (Entry.Info.IsDirectory) Shown += '/';
      Rows.push_back({Entry, Shown});
      if (Options.Recursive && Entry.Info.IsDirectory && !Addressable(Entry.Info.Name))
        Session.EntryFailed(DisplayPath(Entry.Path, Session.CodePage()),
                            "folder name cannot be addressed; its contents are not listed");
      // False keeps the walk out of subfolders, so without the recursive option only direct
      // children are listed.
      return Options.Recursive;
    });
  }
  // The plain listing needs neither value, so it opens no stored file.
  if (Options.Long || Options.Json)
    for (TRow& Row : Rows) ReadDetails(Session, *System, Row);

  if (Options.Json) {
    TJsonWriter J;
    J.BeginArray();
    for (const TRow& Row : Rows) JsonRow(J, Row, Session.CodePage());
    J.EndArray();
    Session.Out(J.Text());
  } else {
    std::string Text;
    for (const TRow& Row : Rows) Text += Options.Long ? LongLine(Row) : Row.Shown + "\n";
    Session.Out(Text);
  }
  return Session.ExitCode();
}

int RunCat(TSession& Session, const TCatOptions& Options) {
  auto System = Session.Open(kModeReadOnly);
  TArchivePath Path;
  TArchiveEntry Entry;
  const bool Parsed = ParseArchivePath(Options.Path, Session.CodePage(), Path);
  if (!Parsed || !LookUp(*System, Path, Entry)) {
    Session.EntryFailed(Parsed ? DisplayPath(Path, Session.CodePage()) : Options.Path, "not found");
    return Session.ExitCode();
  }
  const std::string Shown = DisplayPath(Path, Session.CodePage());
  if (Entry.Info.IsDirectory) {
    Session.EntryFailed(Shown, "is a folder");
    return Session.ExitCode();
  }
  try {
    // Unlike the listing, this passes the session's password to the stream.
    TSFSFileStream Stream(System.get(), LibraryPath(Path), kModeReadOnly, Session.Password(), "", "", 0);
    const int64_t Size = Stream.GetSize();
    int64_t Written = 0;
    // A small file needs no megabyte of fresh memory.
    const auto Chunk = static_cast<int32_t>(std::clamp<int64_t>(Size, 4096, kCopyChunk));
    // A 100-byte or empty file gets 4096 bytes, a 3 MiB file gets 1 MiB and is read in several
    // rounds.
    std::vector<uint8_t> Buffer(static_cast<size_t>(Chunk));
    for (;;) {
      const int32_t N = Stream.Read(Buffer.data(), Chunk);
      if (N <= 0) break;
      // Descriptor 1 is standard output; the bytes go there unchanged. A failed write ends the
      // command at once.
      if (!WriteAll(1, Buffer.data(), static_cast<size_t>(N))) {
        Session.EntryFailed(Shown, "cannot write to standard output");
        return Session.ExitCode();
      }
      Written += N;
    }
    // A page that cannot be read ends the file early: say so, as extract does.
    if (Written != Size)
      Session.EntryFailed(Shown, "the archive gave " + std::to_string(Written) + " of " + std::to_string(Size) + " bytes");
  } catch (const std::exception& E) {
    // Bytes written before the exception stay in the output, so only the reported error and exit
    // code tell that it is incomplete.
    Session.EntryFailed(Shown, ShownError(E.what(), Path, Session.CodePage()));
  }
  return Session.ExitCode();
}

}  // namespace sfs::cli
