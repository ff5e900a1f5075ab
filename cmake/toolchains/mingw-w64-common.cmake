# What both mingw-w64 toolchains share (Debian's cross compilers, posix-thread
# flavour: std::thread, mutex and condition_variable need it). Included by
# mingw-w64-x86_64.cmake and mingw-w64-i686.cmake after they set
# CMAKE_SYSTEM_PROCESSOR and QOR_MINGW_TRIPLET.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${QOR_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QOR_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${QOR_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${QOR_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The C++ runtime goes into every binary, winpthread included, so that the DLL
# and the test programs import only Windows' own DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Tests run under Wine, through the wrapper that gives each its own prefix;
# with QOR_WINE_ROOT (a root with 32-bit Wine, scripts/lib/wine-root.sh),
# under the Wine of that root, entered through a mount namespace and chroot.
if(QOR_WINE_ROOT)
  set(QOR_WINE_ROOT ${QOR_WINE_ROOT} CACHE PATH "A root with 32-bit and 64-bit Wine for the tests")
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../../tests/support/wine-in-root.sh)
else()
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../../tests/support/wine-run.sh)
endif()
