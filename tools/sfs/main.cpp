#include "tools/sfs/Cli.h"

int main(int argc, char** argv) { return sfs::cli::RunCli(argc, argv); }
