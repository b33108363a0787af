# Cross build for Windows x86-64 with Debian's MinGW-w64 compilers, threads model "posix" (the
# program's std::jthread needs it). The libraries come from the cache that
# scripts/windows-deps.sh builds; REZ_WINDOWS_DEPS names the entry, by default the `current`
# one of its default cache folder. Nothing is searched for in the host's own folders.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(REZ_MINGW_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${REZ_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${REZ_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${REZ_MINGW_HOST}-windres)

if(DEFINED ENV{REZ_WINDOWS_DEPS})
  set(REZ_WINDOWS_DEPS "$ENV{REZ_WINDOWS_DEPS}" CACHE PATH "Windows libraries built by scripts/windows-deps.sh")
else()
  set(REZ_WINDOWS_DEPS /var/cache/rezaridezur/windows-deps/current
      CACHE PATH "Windows libraries built by scripts/windows-deps.sh")
endif()
if(NOT EXISTS "${REZ_WINDOWS_DEPS}/versions.txt")
  message(FATAL_ERROR "The Windows libraries are not built (${REZ_WINDOWS_DEPS} is missing or "
                      "incomplete); run scripts/setup.sh --windows (or scripts/windows-deps.sh)")
endif()

set(CMAKE_FIND_ROOT_PATH "${REZ_WINDOWS_DEPS}" /usr/${REZ_MINGW_HOST})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config reads only the cache's descriptions.
set(ENV{PKG_CONFIG_LIBDIR} "${REZ_WINDOWS_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Test programs run under Wine through a wrapper that prepares its prefix.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../tests/windows/wine-run.sh)
