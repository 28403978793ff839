# Cross-build for x86-64 Windows 10 and later with Debian's mingw-w64 (the
# posix thread model, which std::thread needs):
#   cmake -S . -B build/windows/build -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DSFS_WINDOWS_DEPS=build/windows/deps
# SFS_WINDOWS_DEPS is the prefix that scripts/build-windows.sh builds bzip2,
# libdeflate and GoogleTest into. The C and C++ runtimes are linked in, so no
# DLL has to lie beside the programs.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_VERSION 10.0)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(SfsMingwTarget x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${SfsMingwTarget}-gcc-posix)
set(CMAKE_CXX_COMPILER ${SfsMingwTarget}-g++-posix)
set(CMAKE_RC_COMPILER ${SfsMingwTarget}-windres)

# Passed on to the compiler checks, which read this file again.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES SFS_WINDOWS_DEPS)
if(SFS_WINDOWS_DEPS)
  get_filename_component(SFS_WINDOWS_DEPS "${SFS_WINDOWS_DEPS}" ABSOLUTE)
endif()

set(CMAKE_FIND_ROOT_PATH /usr/${SfsMingwTarget} ${SFS_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static archives only: libz.dll.a would bring zlib1.dll along (FindZLIB adds
# that suffix of its own unless told to look for static libraries).
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(CMAKE_FIND_LIBRARY_PREFIXES lib)
set(ZLIB_USE_STATIC_LIBS ON)

# pkg-config looks at the cross-built libraries only.
set(ENV{PKG_CONFIG_LIBDIR} "${SFS_WINDOWS_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Windows 10 is the oldest system the programs run on.
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Windows programs run under Wine when built on Linux (ctest, try_run).
find_program(SFS_WINE wine)
if(SFS_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${SFS_WINE})
endif()
