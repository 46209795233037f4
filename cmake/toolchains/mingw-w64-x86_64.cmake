# Cross build for 64-bit Windows with Debian's MinGW-w64 (POSIX thread model,
# packages g++-mingw-w64-x86-64-posix). The results run under wine64.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(HINTWELL_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${HINTWELL_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${HINTWELL_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${HINTWELL_MINGW_TRIPLET}-windres)

# Only the MinGW sysroot is searched for headers, libraries and packages;
# the host's /usr/include must never leak into a Windows build.
set(CMAKE_FIND_ROOT_PATH /usr/${HINTWELL_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# libgcc, libstdc++ and winpthread linked in: the .exe files need no DLLs
# from the toolchain next to them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Header-only and source-only dependencies taken from the host's Debian
# packages (nlohmann-json3-dev, googletest); the build uses them without
# adding the host's include directory.
set(HINTWELL_NLOHMANN_JSON_HEADERS "/usr/include/nlohmann" CACHE PATH
    "Directory holding nlohmann/json.hpp and its companions (header-only)")
set(HINTWELL_GTEST_SOURCE_DIR "/usr/src/googletest" CACHE PATH
    "GoogleTest sources, built inside this build")
