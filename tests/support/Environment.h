#pragma once
// Sets and clears environment variables on Linux and Windows alike.

#include <cstdlib>

namespace sfs {

inline void SetEnvironment(const char* Name, const char* Value) {
#ifdef _WIN32
  _putenv_s(Name, Value);
#else
  setenv(Name, Value, 1);
#endif
}

// On Windows an empty value removes the variable.
inline void ClearEnvironment(const char* Name) {
#ifdef _WIN32
  _putenv_s(Name, "");
#else
  unsetenv(Name);
#endif
}

}  // namespace sfs
