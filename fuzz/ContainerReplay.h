#pragma once
// Opening a container of unknown origin the way a reader does: open it, walk
// every folder, read every file. Shared by the fuzz target and the corpus
// replay test, so a crash the fuzzer found replays through the same calls.
//
// Only sfs::Exception is caught; anything else escaping is a bug and must
// reach the caller (the fuzzer reports it as a crash).

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/Checksum.h"
#include "platform/DiskFolder.h"
#include "platform/Exception.h"
#include "platform/LittleEndian.h"
#include "platform/OpenMode.h"
#include "sfs/FileStream.h"
#include "sfs/SingleFileSystem.h"

namespace sfs::fuzzing {

// The container password every replay offers, and the one files of the seeds
// carry; an unencrypted container accepts any.
inline constexpr const char* kReplayPassword = "fuzz";
// One input may hold several part files, joined with this marker: the first
// becomes NAME, the next NAME1, NAME2, ... (the names the chain records).
inline constexpr std::string_view kPartSeparator = "#SFS-NEXT-PART#\n";
inline constexpr size_t kMaxReplayParts = 8;

struct TReplayLimits {
  int64_t ReadBudget = 4 << 20;  // bytes read over all files of one pass
  int32_t ReadChunk = 1 << 20;   // one compressed block per read at most
  size_t MaxEntries = 4096;
  int32_t MaxDepth = 64;
};

struct TReplayResult {
  bool Opened = false;
  size_t Folders = 0;
  size_t Files = 0;        // files whose stream could be made
  size_t FileErrors = 0;   // files that raised while opening or reading
  std::string FileError;   // the first of their messages
  int64_t BytesRead = 0;
  std::string OpenError;   // the message when the container did not open
};

// Splits Data at kPartSeparator into at most kMaxReplayParts part files.
inline std::vector<std::string> SplitParts(std::string_view Data) {
  std::vector<std::string> Parts;
  while (Parts.size() + 1 < kMaxReplayParts) {
    const size_t At = Data.find(kPartSeparator);
    if (At == std::string_view::npos) break;
    Parts.emplace_back(Data.substr(0, At));
    Data.remove_prefix(At + kPartSeparator.size());
  }
  Parts.emplace_back(Data);
  return Parts;
}

inline std::string PartFileName(const std::string& Name, size_t Index) {
  return Index == 0 ? Name : Name + std::to_string(Index);
}

// Writes Parts as Folder/Name, Folder/Name1, ...; Folder is emptied first.
inline void WriteParts(const std::filesystem::path& Folder, const std::string& Name,
                       const std::vector<std::string>& Parts) {
  std::filesystem::remove_all(Folder);
  std::filesystem::create_directories(Folder);
  for (size_t I = 0; I < Parts.size(); ++I) {
    std::ofstream Out(Folder / PartFileName(Name, I), std::ios::binary);
    Out.write(Parts[I].data(), static_cast<std::streamsize>(Parts[I].size()));
  }
}

inline std::string ReadWholeFile(const std::filesystem::path& Path) {
  std::ifstream In(Path, std::ios::binary);
  return {std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>()};
}

inline bool PartsUnchanged(const std::filesystem::path& Folder, const std::string& Name,
                           const std::vector<std::string>& Parts) {
  for (size_t I = 0; I < Parts.size(); ++I)
    if (ReadWholeFile(Folder / PartFileName(Name, I)) != Parts[I]) return false;
  return true;
}

// Recomputes the container header checksum and every page's data checksum
// in the parts, so that changed bytes reach the code behind the checks. The
// data size each check covers follows the page type, as the owners write them.
inline void RestampChecksums(std::vector<std::string>& Parts) {
  constexpr std::string_view kPartMark = "AAMVHFSS";
  constexpr std::string_view kContainerMark = "AASFSSGN";
  constexpr size_t kPartHeader = 280, kHeader = 256, kPageHeader = 32, kRecord = 512;
  if (Parts.empty()) return;
  size_t Prefix = 0;
  for (;; ++Prefix) {
    Prefix = Parts[0].find(kPartMark, Prefix);
    if (Prefix == std::string::npos || Prefix + kPartHeader + kHeader > Parts[0].size()) return;
    if (Parts[0].compare(Prefix + kPartHeader, kContainerMark.size(), kContainerMark) == 0) break;
  }
  // The logical stream: the data of every part behind its part header, each
  // but the last holding MaxPartSize - 280 bytes (less the prefix in part 0).
  const auto MaxPartSize = static_cast<int64_t>(GetLE64(reinterpret_cast<const uint8_t*>(Parts[0].data()) + Prefix + 8));
  const int64_t PartData = MaxPartSize - static_cast<int64_t>(kPartHeader);
  std::string L;
  std::vector<size_t> From(Parts.size(), std::string::npos), Length(Parts.size(), 0);
  for (size_t I = 0; I < Parts.size(); ++I) {
    const size_t Start = I == 0 ? Prefix + kPartHeader : kPartHeader;
    if (Parts[I].size() < Start) break;
    From[I] = Start;
    Length[I] = Parts[I].size() - Start;
    const int64_t Room = PartData - (I == 0 ? static_cast<int64_t>(Prefix) : 0);
    if (I + 1 < Parts.size() && Room >= 0 && static_cast<int64_t>(Length[I]) > Room)
      Length[I] = static_cast<size_t>(Room);
    L.append(Parts[I], Start, Length[I]);
  }
  if (L.size() < kHeader) return;
  auto* B = reinterpret_cast<uint8_t*>(L.data());
  PutLE32(B + 8, 0);
  uint32_t X = 0;
  for (size_t I = 12; I + 4 <= kHeader; I += 4) X ^= GetLE32(B + I);
  PutLE32(B + 8, X);

  const auto PageSize = static_cast<int64_t>(static_cast<int32_t>(GetLE32(B + 16)));
  const auto PerExtent = static_cast<int64_t>(static_cast<int32_t>(GetLE32(B + 20)));
  if (PageSize >= 544 && PageSize <= (16 << 20) && PageSize % 4 == 0 && PerExtent >= 1 && PerExtent <= 65536) {
    const int64_t DataSize = PageSize - static_cast<int64_t>(kPageHeader);
    const int64_t Bits = DataSize * 8;
    const int64_t PFSBytes = (Bits - Bits % PerExtent) / 8;
    const int64_t ExtentsPerPFS = PFSBytes * 8 / PerExtent;
    const int64_t GAMBytes = ExtentsPerPFS > 0 ? (Bits - Bits % ExtentsPerPFS) / 8 : 0;
    for (int64_t Off = PageSize; Off + static_cast<int64_t>(kPageHeader) <= static_cast<int64_t>(L.size());
         Off += PageSize) {
      uint8_t* Page = B + Off;
      int64_t Size = 0;
      switch (Page[8]) {
        case 1: Size = DataSize / kRecord * kRecord; break;
        case 2: case 3: Size = GAMBytes; break;
        case 4: Size = PFSBytes; break;
        case 5: case 6: Size = DataSize; break;
        default: continue;
      }
      if (Page[10] > 1 || Off + static_cast<int64_t>(kPageHeader) + Size > static_cast<int64_t>(L.size())) continue;
      PutLE32(Page + 4, ComputeChecksum(Page + kPageHeader, static_cast<int32_t>(Size), Page[10]));
    }
  }
  size_t At = 0;
  for (size_t I = 0; I < Parts.size() && From[I] != std::string::npos; ++I) {
    Parts[I].replace(From[I], Length[I], L, At, Length[I]);
    At += Length[I];
  }
}

// Joins part files the way WriteParts splits them.
inline std::string JoinParts(const std::vector<std::string>& Parts) {
  std::string Data;
  for (size_t I = 0; I < Parts.size(); ++I) {
    if (I > 0) Data += kPartSeparator;
    Data += Parts[I];
  }
  return Data;
}

namespace detail {

class TReplay {
 public:
  TReplay(TSingleFileSystem& Fs, const TReplayLimits& Limits, TReplayResult& Result,
          std::map<std::string, std::string>* Contents)
      : FFs(Fs), FLimits(Limits), FResult(Result), FContents(Contents), FChunk(static_cast<size_t>(Limits.ReadChunk)) {}

  void Walk(const std::string& Path, int32_t Depth) {
    std::vector<TEntryInfo> Entries;
    if (Depth > FLimits.MaxDepth || !FFs.ListFolder(Path, Entries)) return;
    ++FResult.Folders;
    for (const TEntryInfo& E : Entries) {
      if (FSeen.size() >= FLimits.MaxEntries) return;
      // A damaged parent chain may list a folder inside itself.
      if (!FSeen.insert(E.Index).second) continue;
      if (E.IsDirectory)
        Walk(E.Path, Depth + 1);
      else
        ReadFile(E.Path);
    }
  }

  void ReadFile(const std::string& Path) {
    std::string* Sink = FContents != nullptr ? &(*FContents)[Path] : nullptr;
    try {
      TSFSFileStream Stream(&FFs, Path, kModeReadOnly, kReplayPassword, {}, {}, 0);
      ++FResult.Files;
      while (FResult.BytesRead < FLimits.ReadBudget) {
        const auto Want = static_cast<int32_t>(
            std::min<int64_t>(FLimits.ReadChunk, FLimits.ReadBudget - FResult.BytesRead));
        const int32_t Got = Stream.Read(FChunk.data(), Want);
        if (Got <= 0) break;
        if (Got > Want) std::abort();  // a read past the buffer it was given
        FResult.BytesRead += Got;
        if (Sink != nullptr) Sink->append(reinterpret_cast<const char*>(FChunk.data()), static_cast<size_t>(Got));
      }
    } catch (const Exception& E) {
      if (FResult.FileErrors++ == 0) FResult.FileError = E.what();
    }
  }

 private:
  TSingleFileSystem& FFs;
  const TReplayLimits& FLimits;
  TReplayResult& FResult;
  std::map<std::string, std::string>* FContents;
  std::vector<uint8_t> FChunk;
  std::set<int32_t> FSeen;
};

// Changes a writable container a little, so a hostile one also meets the
// allocation, growth and release paths: a new folder and a file in it (with
// Method) written, extended across a gap and cut inside a block; a write into
// the middle of an existing file, which then grows and is cut 50 bytes into
// what was written; one deletion.
inline std::vector<uint8_t> ModifyBytes() {
  std::vector<uint8_t> Bytes(6000);
  for (size_t I = 0; I < Bytes.size(); ++I) Bytes[I] = static_cast<uint8_t>(I * 7 / 5);
  return Bytes;
}

inline void Modify(TSingleFileSystem& Fs, const std::vector<std::string>& Files, uint8_t Method) {
  const std::vector<uint8_t> Bytes = ModifyBytes();
  const auto Count = static_cast<int32_t>(Bytes.size());
  try {
    if (Fs.ForceDirectories("\\fuzz-new")) {
      TSFSFileStream Stream(&Fs, "\\fuzz-new\\file", kModeCreate, {}, {}, {}, Method);
      Stream.Write(Bytes.data(), Count);
      Stream.Seek(10000, soBeginning);
      Stream.Write(Bytes.data(), 100);
      Stream.SetSize(3000);
    }
  } catch (const Exception&) {
  }
  if (Files.empty()) return;
  try {
    TSFSFileStream Stream(&Fs, Files.front(), kModeReadWrite, kReplayPassword, {}, {}, 0);
    const int64_t Size = Stream.GetSize();
    Stream.Seek(Size / 2, soBeginning);
    Stream.Write(Bytes.data(), 100);
    Stream.SetSize(Size + Count);
    Stream.SetSize(Size / 2 + 50);
  } catch (const Exception&) {
  }
  try {
    Fs.DeleteFile(Files.back());
  } catch (const Exception&) {
  }
}

inline void CollectFiles(TSingleFileSystem& Fs, const std::string& Path, int32_t Depth, std::set<int32_t>& Seen,
                         std::vector<std::string>& Files) {
  std::vector<TEntryInfo> Entries;
  if (Depth > 64 || !Fs.ListFolder(Path, Entries)) return;
  for (const TEntryInfo& E : Entries) {
    if (Seen.size() >= 4096 || !Seen.insert(E.Index).second) continue;
    if (E.IsDirectory)
      CollectFiles(Fs, E.Path, Depth + 1, Seen, Files);
    else
      Files.push_back(E.Path);
  }
}

}  // namespace detail

// Every entry of the import source is taken, hidden and system ones too.
inline constexpr int32_t kImportAttributes = kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrDirectory | kAttrArchive;

struct TReplayOptions {
  // For a writable Mode: change the container after the walk (detail::Modify),
  // the new file using Method, and import the disk folder ImportSource (when
  // given) into "\\fuzz-import".
  bool Modify = false;
  uint8_t Method = 1;
  std::string ImportSource;
  TReplayLimits Limits;
  // When given, receives each file's bytes as read, by path.
  std::map<std::string, std::string>* Contents = nullptr;
};

// Opens the container at Path with Mode, walks every folder from the root and
// reads every file through a file stream; then the changes Options asks for.
inline TReplayResult ReplayContainer(const std::string& Path, uint16_t Mode, const TReplayOptions& Options = {}) {
  TReplayResult Result;
  try {
    TSingleFileSystem Fs(Path, Mode, kReplayPassword, {}, {}, 0);
    Result.Opened = true;
    // Files are opened with the replay password; any other is not asked for.
    Fs.OnPassword = [](TSingleFileSystem&, const std::string&, std::string&, bool& Cancel) { Cancel = true; };
    detail::TReplay(Fs, Options.Limits, Result, Options.Contents).Walk("\\", 0);
    if (Options.Modify) {
      std::set<int32_t> Seen;
      std::vector<std::string> Files;
      detail::CollectFiles(Fs, "\\", 0, Seen, Files);
      detail::Modify(Fs, Files, Options.Method);
      if (!Options.ImportSource.empty())
        Fs.ImportFiles(Options.ImportSource + "/", "\\fuzz-import", kImportAttributes, true, kImportOverwrite, false);
    }
  } catch (const Exception& E) {
    if (!Result.Opened) Result.OpenError = E.what();
  }
  return Result;
}

// The disk folder the writable pass imports: two files and a folder with one more.
inline void MakeImportSource(const std::filesystem::path& Folder) {
  if (std::filesystem::exists(Folder / "sub" / "c.bin")) return;
  std::filesystem::create_directories(Folder / "sub");
  std::ofstream(Folder / "a.txt", std::ios::binary) << std::string(100, 'a');
  std::ofstream(Folder / "empty", std::ios::binary).flush();
  const std::vector<uint8_t> Bytes = detail::ModifyBytes();
  std::ofstream(Folder / "sub" / "c.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(Bytes.data()), static_cast<std::streamsize>(Bytes.size()));
}

struct TInputReport {
  TReplayResult Raw;        // the bytes as given, read-only
  TReplayResult Restamped;  // with checksums recomputed, read-only
  TReplayResult Written;    // the restamped copy opened for writing and changed
  TReplayResult Reopened;   // that copy opened read-only again
  bool ReadOnlyChangedBytes = false;
};

// Everything one input goes through, in Folder (its "r" and "w" are emptied
// and removed again; "import" is made once and kept).
// Input is one container file, or several part files joined by kPartSeparator.
inline TInputReport ReplayInput(const std::filesystem::path& Folder, std::string_view Input) {
  const std::string Name = "c.sfs";
  const std::filesystem::path ReadFolder = Folder / "r";
  const std::filesystem::path WriteFolder = Folder / "w";
  const std::string ReadPath = (ReadFolder / Name).string();
  const std::string WritePath = (WriteFolder / Name).string();
  TInputReport Report;

  std::vector<std::string> Parts = SplitParts(Input);
  WriteParts(ReadFolder, Name, Parts);
  Report.Raw = ReplayContainer(ReadPath, kModeReadOnly);
  Report.ReadOnlyChangedBytes = !PartsUnchanged(ReadFolder, Name, Parts);

  const std::vector<std::string> Raw = Parts;
  RestampChecksums(Parts);
  if (Parts != Raw) {
    WriteParts(ReadFolder, Name, Parts);
    Report.Restamped = ReplayContainer(ReadPath, kModeReadOnly);
    Report.ReadOnlyChangedBytes |= !PartsUnchanged(ReadFolder, Name, Parts);
  }

  WriteParts(WriteFolder, Name, Parts);
  constexpr uint8_t kMethods[] = {0, 1, 7};
  TReplayOptions Change;
  Change.Modify = true;
  Change.Method = kMethods[Input.size() % 3];
  Change.ImportSource = (Folder / "import").string();
  MakeImportSource(Change.ImportSource);
  Report.Written = ReplayContainer(WritePath, kModeReadWrite, Change);
  if (Report.Written.Opened) Report.Reopened = ReplayContainer(WritePath, kModeReadOnly);
  std::filesystem::remove_all(ReadFolder);
  std::filesystem::remove_all(WriteFolder);
  return Report;
}

}  // namespace sfs::fuzzing
