# Install rules: the tools, the library (static and shared, from the layers'
# objects) with its public headers, a CMake package and pkg-config files,
# man pages, licence and changes, the bash completion and the desktop
# integration of the patch window.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(SfsLayers sfs_platform sfs_crypto sfs_compress sfs_files sfs_engine sfs)
set(SfsLayerObjects)
foreach(Layer IN LISTS SfsLayers)
  list(APPEND SfsLayerObjects $<TARGET_OBJECTS:${Layer}>)
endforeach()

# Separate folder: the container layer already writes libsfs.a in the build root.
set(SfsLibDir ${CMAKE_BINARY_DIR}/lib)

# Raise with every change that breaks callers built against an older version.
set(SfsSoVersion 0)
add_library(sfs_shared SHARED ${SfsLayerObjects})
set_target_properties(sfs_shared PROPERTIES
  OUTPUT_NAME sfs EXPORT_NAME sfs
  VERSION ${PROJECT_VERSION}.0
  SOVERSION ${SfsSoVersion}
  LIBRARY_OUTPUT_DIRECTORY ${SfsLibDir})
target_link_libraries(sfs_shared PRIVATE ZLIB::ZLIB BZip2::BZip2 PkgConfig::LIBDEFLATE Threads::Threads)
target_include_directories(sfs_shared INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
# The public headers need no more than C++17 (the install test holds them to it).
target_compile_features(sfs_shared INTERFACE cxx_std_17)

add_library(sfs_static STATIC ${SfsLayerObjects})
set_target_properties(sfs_static PROPERTIES
  OUTPUT_NAME sfs EXPORT_NAME sfs_static
  ARCHIVE_OUTPUT_DIRECTORY ${SfsLibDir})
# Plain library names, so that loading the package needs no zlib or bzip2
# development files unless the static library is actually linked.
target_link_libraries(sfs_static INTERFACE z bz2 deflate Threads::Threads)
target_include_directories(sfs_static INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_compile_features(sfs_static INTERFACE cxx_std_17)

install(TARGETS sfs_shared sfs_static EXPORT SFSTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
# A stripped install (cmake --install --strip, the package) strips programs
# and the shared library but leaves static libraries alone; the static one
# loses its debug information here, most of its size, and keeps its symbols.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\" -g
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:sfs_static>\"
      COMMAND_ERROR_IS_FATAL ANY)
  endif()")

# What a caller needs, no more: the container object, its streams, the
# exception class, open modes and method numbers. The headers keep their
# folders below include/sfs, where their quoted includes find each other.
set(SfsHeaderDir ${CMAKE_INSTALL_INCLUDEDIR}/sfs)
install(FILES
  ${PROJECT_SOURCE_DIR}/sfs/SingleFileSystem.h
  ${PROJECT_SOURCE_DIR}/sfs/FileStream.h
  ${PROJECT_SOURCE_DIR}/sfs/UserFileStream.h
  ${PROJECT_SOURCE_DIR}/sfs/AdvancedFileStream.h
  ${PROJECT_SOURCE_DIR}/sfs/CompressedLayout.h
  DESTINATION ${SfsHeaderDir})
install(FILES
  ${PROJECT_SOURCE_DIR}/platform/Exception.h
  ${PROJECT_SOURCE_DIR}/platform/OpenMode.h
  ${PROJECT_SOURCE_DIR}/platform/Stream.h
  DESTINATION ${SfsHeaderDir}/platform)
install(FILES ${PROJECT_SOURCE_DIR}/compression/Compress.h DESTINATION ${SfsHeaderDir}/compression)
install(FILES ${PROJECT_SOURCE_DIR}/sfs/engine/ResultCode.h ${PROJECT_SOURCE_DIR}/sfs/engine/ContainerDefaults.h
  DESTINATION ${SfsHeaderDir}/engine)

set(SfsCMakeDir ${CMAKE_INSTALL_LIBDIR}/cmake/SFS)
install(EXPORT SFSTargets NAMESPACE SFS:: DESTINATION ${SfsCMakeDir})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/SFSConfig.cmake.in
  ${CMAKE_BINARY_DIR}/SFSConfig.cmake INSTALL_DESTINATION ${SfsCMakeDir})
# 0.x: every minor version may break callers.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/SFSConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/SFSConfig.cmake ${CMAKE_BINARY_DIR}/SFSConfigVersion.cmake
  DESTINATION ${SfsCMakeDir})

# The pkg-config file finds its prefix from its own place, so it stays right
# when a package installs the tree under another prefix than configured.
set(SfsPkgConfigDir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH SfsPcToPrefix /root/${SfsPkgConfigDir} /root)
string(REGEX REPLACE "/$" "" SfsPcToPrefix "${SfsPcToPrefix}")
# sfs-static links libsfs.a by its path: -lsfs finds libsfs.so beside it,
# with or without --static.
foreach(Pc sfs sfs-static)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${Pc}.pc.in ${CMAKE_BINARY_DIR}/${Pc}.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/${Pc}.pc DESTINATION ${SfsPkgConfigDir})
endforeach()

if(TARGET sfs-cli)
  install(TARGETS sfs-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/sfs.bash-completion
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME sfs)
endif()
if(TARGET quillmoor-patch)
  install(TARGETS quillmoor-patch RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/quillmoor-patch.desktop
    DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/quillmoor-sfs.xml
    DESTINATION ${CMAKE_INSTALL_DATADIR}/mime/packages)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/quillmoor-patch.svg
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
endif()

# The licence and the changes, where Debian has them (share/doc/sfs).
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright)

# Man pages and the changes, compressed as Debian ships them.
set(SfsManPages)
foreach(Page sfs.1 quillmoor-patch.1)
  set(Out ${CMAKE_BINARY_DIR}/man/${Page}.gz)
  add_custom_command(OUTPUT ${Out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND gzip -9 -n -c ${PROJECT_SOURCE_DIR}/docs/man/${Page} > ${Out}
    DEPENDS ${PROJECT_SOURCE_DIR}/docs/man/${Page} VERBATIM)
  list(APPEND SfsManPages ${Out})
endforeach()
set(SfsChangelog ${CMAKE_BINARY_DIR}/doc/changelog.gz)
add_custom_command(OUTPUT ${SfsChangelog}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/doc
  COMMAND gzip -9 -n -c ${PROJECT_SOURCE_DIR}/CHANGELOG.md > ${SfsChangelog}
  DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md VERBATIM)
add_custom_target(sfs_gzipped_docs ALL DEPENDS ${SfsManPages} ${SfsChangelog})
install(FILES ${SfsManPages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${SfsChangelog} DESTINATION ${CMAKE_INSTALL_DOCDIR})
