#pragma once
// Password prompts on the terminal, for programs without a window.

#include <string>

namespace sfs {

// Shows Caption and Prompt on the controlling terminal and reads one line
// without echo. Returns false (cancelled) when there is no terminal or the
// input ends; Password is left alone then. The typed text replaces Password.
bool ReadPasswordFromTerminal(const std::string& Caption, const std::string& Prompt, std::string& Password);

}  // namespace sfs
