# Cross toolchain: Windows x64 with mingw-w64 (posix threads), executables run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER   x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER  x86_64-w64-mingw32-windres)
set(CMAKE_AR           x86_64-w64-mingw32-gcc-ar-posix CACHE FILEPATH "" FORCE)
set(CMAKE_RANLIB       x86_64-w64-mingw32-gcc-ranlib-posix CACHE FILEPATH "" FORCE)

# Our own cross-built dependencies (GoogleTest, later OpenSSL) live in VEL_DEPS_PREFIX.
if(NOT DEFINED VEL_DEPS_PREFIX)
  if(DEFINED ENV{VEL_DEPS_PREFIX})
    set(VEL_DEPS_PREFIX "$ENV{VEL_DEPS_PREFIX}")
  else()
    set(VEL_DEPS_PREFIX "/opt/vel-deps/mingw")
  endif()
endif()
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 "${VEL_DEPS_PREFIX}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Wine runs the tests, through a script that names the exit code of a program that failed.
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine_test.sh")

# Fully static: otherwise the exe needs libwinpthread-1.dll and dies with 0xC0000135.
# DWARF 4: Wine's dbghelp cannot read DWARF 5.
set(CMAKE_C_FLAGS_INIT   "-gdwarf-4")
set(CMAKE_CXX_FLAGS_INIT "-gdwarf-4")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
