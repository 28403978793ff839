#pragma once
// The patch procedure of the patch window, free of widgets so that tests and
// the console demo run exactly what the window runs.

#include <string>

#include "platform/DiskFolder.h"  // ExecutableFolder

#include "patch_tool/Dialogs.h"

namespace sfs {

inline constexpr const char* kDefaultContainerPath = "C:\\Programme\\Brindlecast\\Quillmoor\\resources.sfs";
inline constexpr const char* kPatchEntryName = "Attributes.xml";
inline constexpr const char* kPatchSucceeded = "Patch erfolgreich installiert!";
inline constexpr const char* kPatchFailed = "Patch failed!";

// Replaces the entry "Attributes.xml" of the container named by PathText (as
// typed; a drive-letter path resolves through the Wine prefix) with the file
// "Attributes.xml" in ToolFolder.
//
// Opens the container for reading and writing (shared, empty password).
// Success: the entry exists afterwards; shows "Patch erfolgreich
// installiert!" in a custom message box and returns true.
// Failure: shows "Patch failed!" in an error box and returns false. This
// includes a payload that is missing or cannot be read, which leaves the
// container unchanged (the entry is only deleted once the payload is known
// to be readable).
// Throws, without showing anything, every error of the container library:
// a missing or damaged container, a password-protected one, I/O errors. The
// container is closed in every case.
bool RunPatch(const std::string& PathText, const std::string& ToolFolder, IDialogs& Dialogs);

}  // namespace sfs
