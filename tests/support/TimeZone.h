#pragma once
// Sets TZ for the life of the object and puts the old value back afterwards.

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "support/Environment.h"

namespace sfs {

class TTimeZone {
 public:
  explicit TTimeZone(const char* Zone) {
    if (const char* Old = std::getenv("TZ")) FOld = Old;
    SetEnvironment("TZ", Zone);
    tzset();
  }
  ~TTimeZone() {
    if (FOld)
      SetEnvironment("TZ", FOld->c_str());
    else
      ClearEnvironment("TZ");
    tzset();
  }
  TTimeZone(const TTimeZone&) = delete;
  TTimeZone& operator=(const TTimeZone&) = delete;

 private:
  std::optional<std::string> FOld;
};

}  // namespace sfs
