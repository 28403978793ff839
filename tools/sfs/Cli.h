#pragma once
// The sfs command line: `sfs COMMAND ARCHIVE [ARGS]`.

namespace sfs::cli {

// Parses the arguments and runs the command. Returns the exit code: 0 done,
// 1 done with findings or entries that failed, 2 usage error or an archive
// that cannot be opened. Prints help for --help on every command.
int RunCli(int Argc, char** Argv);

}  // namespace sfs::cli
