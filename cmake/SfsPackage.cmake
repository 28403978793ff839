# One Debian package with the tools, the library and its development files:
#   cpack -G DEB --config BUILD/CPackConfig.cmake
# Library dependencies (Qt 6, zlib, bzip2, the C++ runtime) come from
# dpkg-shlibdeps; fonts-wine gives the patch window its Tahoma.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME sfs)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "tool, patch window and library for SFS container archives")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "The sfs command-line tool creates, lists, changes, extracts and checks
SFS container archives such as the game archive resources.sfs.
quillmoor-patch is the patch window that replaces the game's
Attributes.xml inside that archive.

The package also holds the libsfs shared and static libraries, their
headers, a CMake package (SFS::sfs) and pkg-config files (sfs, sfs-static).")
set(CPACK_PACKAGE_CONTACT "Quillmoor patch team <patch@quillmoor.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The shlibs entry for the shared library, and ldconfig run by a trigger
# (CPack's own postinst and postrm call it as well; lintian notes that).
set(SfsDebControl ${CMAKE_BINARY_DIR}/deb-control)
file(WRITE ${SfsDebControl}/shlibs "libsfs ${SfsSoVersion} sfs (>= ${PROJECT_VERSION})\n")
file(WRITE ${SfsDebControl}/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${SfsDebControl}/shlibs ${SfsDebControl}/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-wine")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
include(CPack)
