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

void ListTree(sfs::TSingleFileSystem& Archive, const std::string& Folder) {
  std::vector<sfs::TEntryInfo> Entries;
  if (!Archive.ListFolder(Folder, Entries)) return;
  for (const sfs::TEntryInfo& Entry : Entries) {
    if (Entry.IsDirectory) {
      std::cout << Entry.Path << "\\\n";
      ListTree(Archive, Entry.Path);
    } else {
      std::cout << Entry.Path << " (" << Entry.Size << " bytes stored)\n";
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
      sfs::TSFSFileStream File(&Archive, argv[2], sfs::kModeReadOnly, "", "", "", 0);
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
