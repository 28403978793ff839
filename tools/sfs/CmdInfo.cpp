// info.

#include <cstdio>
#include <string>

#include "sfs/Inspect.h"
#include "tools/sfs/ArchivePath.h"
#include "tools/sfs/Commands.h"
#include "tools/sfs/Format.h"
#include "tools/sfs/Methods.h"

namespace sfs::cli {

namespace {

// Reports on a container as a whole, either as one JSON object or as aligned text lines. RunInfo
// opens the archive read-only and gathers everything up front: the container's own figures from
// InspectContainer, and the file, folder and byte totals from a walk over the entire tree. Both
// output forms are then built from those same two results, collected in memory and handed to the
// session in a single call, so an exception while gathering leaves no partial report.
struct TEntryCounts {
  int64_t Files = 0;
  int64_t Folders = 0;
  // Sum of the sizes the directory records give for files, that is, as stored; folders add
  // nothing.
  int64_t StoredBytes = 0;
};

TEntryCounts CountEntries(TSingleFileSystem& System) {
  TEntryCounts Counts;
  // The empty path is the root, so the whole archive is counted.
  WalkTree(System, {}, [&](const TArchiveEntry& Entry) {
    if (Entry.Info.IsDirectory) {
      ++Counts.Folders;
    } else {
      ++Counts.Files;
      Counts.StoredBytes += Entry.Info.Size;
    }
    // True lets the walk go down into a folder; false would count the top level only.
    return true;
  });
  return Counts;
}

// Pads the label with its colon to 22 columns so the values line up: "version:" has 8 characters
// and gets 14 spaces. The longest label used here, "default compression:", has 20. A label beyond
// the buffer would be cut, but the value is appended outside it and keeps its full length.
std::string Line(const char* Label, const std::string& Value) {
  char Buf[32];
  std::snprintf(Buf, sizeof Buf, "%-22s", (std::string(Label) + ":").c_str());
  return Buf + Value + "\n";
}

// Pages is 64-bit, so the product is computed in 64 bits even though PageSize is 32-bit. 3 pages
// of 4096 bytes hand 12288 to HumanSize.
std::string PagesText(int64_t Pages, int32_t PageSize) {
  return std::to_string(Pages) + " (" + HumanSize(Pages * PageSize) + ")";
}

}  // namespace

int RunInfo(TSession& Session, const TInfoOptions& Options) {
  auto System = Session.Open(kModeReadOnly);
  const TContainerInfo Info = InspectContainer(*System);
  const TEntryCounts Counts = CountEntries(*System);

  if (Options.Json) {
    TJsonWriter J;
    J.BeginObject();
    J.Key("archive");
    J.String(Session.Archive());
    J.Key("version");
    J.Number(static_cast<double>(Info.Version));
    J.Key("page_size");
    // The braces widen to 64 bits and refuse to compile if the field ever gets a type whose values
    // might not fit.
    J.Number(int64_t{Info.PageSize});
    J.Key("extent_page_count");
    J.Number(int64_t{Info.ExtentPageCount});
    J.Key("first_extent_page");
    J.Number(int64_t{Info.FirstExtentPageNo});
    J.Key("page_count");
    J.Number(int64_t{Info.PageCount});
    J.Key("used_pages");
    J.Number(Info.UsedPages);
    J.Key("free_pages");
    J.Number(Info.FreePages);
    J.Key("used_bytes");
    // Bytes are worked out here from the page count, so they cover whole pages, including any
    // unused room inside them.
    J.Number(Info.UsedPages * Info.PageSize);
    J.Key("free_bytes");
    J.Number(Info.FreePages * Info.PageSize);
    J.Key("reclaimable_bytes");
    J.Number(Info.ReclaimableBytes);
    J.Key("extent_count");
    J.Number(Info.ExtentCount);
    J.Key("free_extents");
    J.Number(Info.FreeExtentCount);
    J.Key("shared_extents");
    J.Number(Info.MixedExtentCount);
    J.Key("pfs_pages");
    J.Number(int64_t{Info.PFSPageCount});
    J.Key("gam_pages");
    J.Number(int64_t{Info.GAMPageCount});
    J.Key("directory_pages");
    J.Number(int64_t{Info.DIRPageCount});
    J.Key("first_directory_page");
    J.Number(int64_t{Info.FirstDIRPageNo});
    J.Key("directory_records");
    J.Number(int64_t{Info.DIRItemCount});
    J.Key("files");
    // These three totals come from the tree walk, while directory_records above comes from
    // InspectContainer.
    J.Number(Counts.Files);
    J.Key("folders");
    J.Number(Counts.Folders);
    J.Key("stored_bytes");
    J.Number(Counts.StoredBytes);
    J.Key("encrypted");
    J.Bool(Info.Encrypted);
    J.Key("default_compression");
    J.Number(int64_t{Info.DefaultCompression});
    J.Key("default_compression_name");
    J.String(MethodName(Info.DefaultCompression));
    J.Key("max_part_size");
    J.Number(Info.MaxPartSize);
    J.Key("prefix");
    J.Number(Info.Prefix);
    J.Key("logical_size");
    J.Number(Info.LogicalSize);
    J.Key("parts");
    // One object for each part file, in the order of Info.Parts; no parts would give an empty
    // array.
    J.BeginArray();
    for (const TPartFileInfo& Part : Info.Parts) {
      J.BeginObject();
      J.Key("path");
      J.String(Part.Path);
      J.Key("size");
      J.Number(Part.Size);
      J.EndObject();
    }
    J.EndArray();
    J.EndObject();
    Session.Out(J.Text());
    // Returning here keeps the text report from following the JSON.
    return Session.ExitCode();
  }

  char Version[32];
  // One decimal place, so a version of 2 prints as 2.0.
  std::snprintf(Version, sizeof Version, "%.1f", static_cast<double>(Info.Version));
  std::string Text;
  Text += Line("archive", Session.Archive());
  Text += Line("version", Version);
  Text += Line("encrypted", Info.Encrypted ? "yes" : "no");
  Text += Line("default compression",
               MethodName(Info.DefaultCompression) + " (" + std::to_string(Info.DefaultCompression) + ")");
  Text += Line("page size", std::to_string(Info.PageSize) + " bytes");
  Text += Line("extent", std::to_string(Info.ExtentPageCount) + " pages");
  Text += Line("pages", std::to_string(Info.PageCount) + " (header page included)");
  Text += Line("used pages", PagesText(Info.UsedPages, Info.PageSize));
  Text += Line("free pages", PagesText(Info.FreePages, Info.PageSize));
  Text += Line("reclaimable", HumanSize(Info.ReclaimableBytes) + " (" + std::to_string(Info.ReclaimableBytes) +
                                  " bytes; sfs compact cuts them off)");
  Text += Line("extents", std::to_string(Info.ExtentCount) + " (" + std::to_string(Info.FreeExtentCount) +
                              " free, " + std::to_string(Info.MixedExtentCount) + " shared)");
  Text += Line("space map pages",
               std::to_string(Info.PFSPageCount) + " PFS, " + std::to_string(Info.GAMPageCount) + " GAM/SGAM pairs");
  Text += Line("directory", std::to_string(Info.DIRPageCount) + " pages from page " +
                                std::to_string(Info.FirstDIRPageNo) + ", " + std::to_string(Info.DIRItemCount) +
                                " records");
  Text += Line("entries", std::to_string(Counts.Files) + " files, " + std::to_string(Counts.Folders) +
                              " folders, " + HumanSize(Counts.StoredBytes) + " stored");
  Text += Line("max part size", std::to_string(Info.MaxPartSize) + " bytes");
  // Shown only when there is a prefix; the JSON form writes the key even when it is 0.
  if (Info.Prefix > 0) Text += Line("prefix", std::to_string(Info.Prefix) + " bytes");
  Text += Line("part files", std::to_string(Info.Parts.size()));
  for (const TPartFileInfo& Part : Info.Parts) Text += "  " + Part.Path + "  " + std::to_string(Part.Size) + " bytes\n";
  Session.Out(Text);
  return Session.ExitCode();
}

}  // namespace sfs::cli
