#pragma once
// The window was laid out in Tahoma. Debian's fonts-wine ships a copy with the
// same metrics in a folder that the font configuration does not list, so the
// window adds it itself.

#include <QString>

namespace sfs {

inline constexpr const char* kWineFontFolder = "/usr/share/wine/fonts";

// Adds Folder's tahoma.ttf (and its bold face tahomabd.ttf, when present) to
// the application's fonts; needs the application object. Returns true when
// the regular face was added as the family Tahoma, false when the file is
// missing or holds another font (which is then removed again).
bool AddWineTahoma(const QString& Folder);

}  // namespace sfs
