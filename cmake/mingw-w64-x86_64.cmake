# Cross-building for 64-bit Windows with Debian's mingw-w64 (g++-mingw-w64-x86-64-posix: the
# posix thread model, which std::thread, std::mutex and std::condition_variable need).
#
#   cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#         -DCMAKE_PREFIX_PATH=<folder of the cross-built libcurl and libxml2>
#
# Executables and DLLs link the C++ runtime and winpthreads statically, so a program is one PE32+
# file that runs on Windows (and under wine) with the system's own DLLs only.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QM_MINGW_TRIPLET x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${QM_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QM_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${QM_MINGW_TRIPLET}-windres)
set(CMAKE_AR ${QM_MINGW_TRIPLET}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${QM_MINGW_TRIPLET}-ranlib CACHE FILEPATH "")

# Headers and libraries of the target only; programs (the build's tools) of the host.
set(CMAKE_FIND_ROOT_PATH /usr/${QM_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Test programs run under wine; WINEPREFIX is set by whoever runs ctest (scripts/test.d/windows
# keeps it inside the build folder).
find_program(QM_WINE_PROGRAM NAMES wine64 wine)
if(QM_WINE_PROGRAM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QM_WINE_PROGRAM})
endif()

# Libraries cross-built elsewhere (scripts/windows-deps) are found through CMAKE_PREFIX_PATH;
# their folders count as target roots too.
if(CMAKE_PREFIX_PATH)
  list(APPEND CMAKE_FIND_ROOT_PATH ${CMAKE_PREFIX_PATH})
endif()
