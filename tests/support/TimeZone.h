#pragma once
// Sets TZ for the life of the object and puts the old value back afterwards.

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace sfs {

class TTimeZone {
 public:
  explicit TTimeZone(const char* Zone) {
    if (const char* Old = std::getenv("TZ")) FOld = Old;
    setenv("TZ", Zone, 1);
    tzset();
  }
  ~TTimeZone() {
    if (FOld)
      setenv("TZ", FOld->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  TTimeZone(const TTimeZone&) = delete;
  TTimeZone& operator=(const TTimeZone&) = delete;

 private:
  std::optional<std::string> FOld;
};

}  // namespace sfs
