#pragma once
// The text an expected raise carries, for comparing word for word.

#include <string>

#include "platform/Exception.h"

namespace sfs {

inline constexpr const char* kNoErrorText = "(no error)";

// The message of the TError that Call raises; kNoErrorText when it raises
// nothing. Other exceptions pass through.
template <class TError = Exception, class TCall>
std::string ErrorText(TCall&& Call) {
  try {
    Call();
  } catch (const TError& E) {
    return E.what();
  }
  return kNoErrorText;
}

}  // namespace sfs
