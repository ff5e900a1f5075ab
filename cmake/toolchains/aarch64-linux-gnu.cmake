# Cross build for arm64 Linux with Debian's g++-aarch64-linux-gnu, against a
# private sysroot of Debian's arm64 packages (scripts/lib/arm64-sysroot.sh:
# the serial library, GoogleTest and the run-times, unpacked, not installed).
#   cmake -S . -B build/arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake \
#         -DQOR_ARM64_SYSROOT=<sysroot>
# The compiler keeps its own headers and C library (/usr/aarch64-linux-gnu);
# the sysroot adds the libraries found through CMake and the run-time that
# programs load under qemu-user-static (-L, QEMU_LD_PREFIX).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

if(NOT QOR_ARM64_SYSROOT AND DEFINED ENV{QOR_ARM64_SYSROOT})
  set(QOR_ARM64_SYSROOT $ENV{QOR_ARM64_SYSROOT})
endif()
if(NOT QOR_ARM64_SYSROOT OR NOT EXISTS ${QOR_ARM64_SYSROOT}/usr/include/serial.h)
  message(FATAL_ERROR "QOR_ARM64_SYSROOT must name the arm64 sysroot (scripts/lib/arm64-sysroot.sh)")
endif()
set(QOR_ARM64_SYSROOT ${QOR_ARM64_SYSROOT} CACHE PATH "The private arm64 sysroot")
# try_compile projects see the sysroot too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QOR_ARM64_SYSROOT)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

set(CMAKE_FIND_ROOT_PATH ${QOR_ARM64_SYSROOT} /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The serial library's own dependencies are resolved in the sysroot too.
set(qor_arm64_rpath_link
  "-Wl,-rpath-link,${QOR_ARM64_SYSROOT}/usr/lib/aarch64-linux-gnu:${QOR_ARM64_SYSROOT}/lib/aarch64-linux-gnu")
set(CMAKE_EXE_LINKER_FLAGS_INIT ${qor_arm64_rpath_link})
set(CMAKE_SHARED_LINKER_FLAGS_INIT ${qor_arm64_rpath_link})
set(CMAKE_MODULE_LINKER_FLAGS_INIT ${qor_arm64_rpath_link})

set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-aarch64-static -L ${QOR_ARM64_SYSROOT})
