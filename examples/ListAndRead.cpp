// Lists every entry of an archive (path, and for files the bytes they take
// in the archive) and, when a file is named, writes that file's contents
// after the listing:
//   sfs-example ARCHIVE [FILE]

#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include <sfs/FileStream.h>
#include <sfs/SingleFileSystem.h>

namespace {

// Names inside the archive are bytes of its code page; the terminal wants UTF-8.
std::string Shown(const sfs::TSingleFileSystem& Archive, const std::string& Path) {
  std::string Utf8;
  return Archive.NameToUtf8(Path, Utf8) ? Utf8 : Path;
}

void ListTree(sfs::TSingleFileSystem& Archive, const std::string& Folder) {
  std::vector<sfs::TEntryInfo> Entries;
  if (!Archive.ListFolder(Folder, Entries)) return;
  for (const sfs::TEntryInfo& Entry : Entries) {
    if (Entry.IsDirectory) {
      std::cout << Shown(Archive, Entry.Path) << "\\\n";
      ListTree(Archive, Entry.Path);
    } else {
      std::cout << Shown(Archive, Entry.Path) << " (" << Entry.Size << " bytes stored)\n";
    }
  }
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 2 || argc > 3) {
    std::cerr << "usage: sfs-example ARCHIVE [FILE]\n";
    return 2;
  }
  try {
    // Read only, no password, default compression left as stored.
    sfs::TSingleFileSystem Archive(argv[1], sfs::kModeReadOnly, "", "", "", 0);
    ListTree(Archive, "");
    if (argc == 3) {
      std::string Name;
      if (!Archive.NameFromUtf8(argv[2], Name)) {
        std::cerr << "sfs-example: " << argv[2] << ": no name in the archive's code page\n";
        return 1;
      }
      sfs::TSFSFileStream File(&Archive, Name, sfs::kModeReadOnly, "", "", "", 0);
      std::vector<char> Buffer(64 * 1024);
      while (const int32_t Got = File.Read(Buffer.data(), static_cast<int32_t>(Buffer.size())))
        std::cout.write(Buffer.data(), Got);
    }
  } catch (const sfs::Exception& Error) {
    std::cerr << "sfs-example: " << Error.what() << '\n';
    return 1;
  }
  return 0;
}
