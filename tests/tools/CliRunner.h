#pragma once
// Runs the built sfs program in a child process of its own session (so it
// has no terminal to prompt on) and collects what it printed.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace sfs {

struct TRunResult {
  int Code = -1;    // exit code; 128 + signal when killed
  std::string Out;  // standard output
  std::string Err;  // standard error (the terminal's output for RunSfsOnTerminal)
};

// Env entries are added to the inherited environment (an empty value
// removes the variable); SFS_PASSWORD is removed unless given. A
// FileSizeLimit of 0 or more caps the size of every file the program
// writes, as a full disk would (writes beyond it fail).
TRunResult RunSfs(const std::vector<std::string>& Args, const std::map<std::string, std::string>& Env = {},
                  int64_t FileSizeLimit = -1);
// Runs the program and kills it (SIGKILL) after Micros microseconds unless
// it has ended by then.
TRunResult RunSfsKilled(const std::vector<std::string>& Args, int64_t Micros,
                        const std::map<std::string, std::string>& Env = {});
// The same with standard error on a pseudo-terminal that is the program's own; each line of Typed
// answers one prompt.
TRunResult RunSfsOnTerminal(const std::vector<std::string>& Args, const std::vector<std::string>& Typed = {});

}  // namespace sfs
