// The user's locale on Linux: named by the environment, ordered by the fixed byte order.
#include "platform/Locale.h"

namespace sfs {

const TLocaleService& UserLocale() {
  static const TByteOrderLocale Locale(LocaleIdFromName(UserLocaleName()));
  return Locale;
}

}  // namespace sfs
