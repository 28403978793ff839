#include <cstdlib>

#include "tools/sfs/Cli.h"

int main(int argc, char** argv) {
  // With TZ unset the C library reads the zone file again at every local-time
  // conversion, one per imported file; naming the same file reads it once.
  if (std::getenv("TZ") == nullptr) ::setenv("TZ", ":/etc/localtime", 0);
  return sfs::cli::RunCli(argc, argv);
}
