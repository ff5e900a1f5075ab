# What the Windows build makes around the library, included from the
# top-level CMakeLists.txt when WIN32 after the library's targets are defined:
# the SDK zip of what a Windows integrator needs (cmake/windows_sdk.cmake),
# the other architecture's SDK and the NuGet package, and the tests (run
# under Wine).
include(cmake/windows_sdk.cmake)

# The 64-bit build is where the Windows deliverables come together: it also
# builds the x86 SDK (a cross build of its own in x86/, library only) and a
# native Release build (native/) with the terminal simulator the tests talk
# to, the self-contained Linux library and the .NET assembly, which the NuGet
# package carries beside both DLLs.
if(QOR_WINDOWS_ARCH STREQUAL "x86_64")
  include(ExternalProject)
  set(QOR_X86_DIR ${PROJECT_BINARY_DIR}/x86)
  set(QOR_X86_SDK ${QOR_X86_DIR}/sdk/libQOR_POS_SDK_CORE-${PROJECT_VERSION}-windows-x86)
  ExternalProject_Add(qor_windows_x86
    SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR}
    BINARY_DIR ${QOR_X86_DIR}
    CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${CMAKE_CURRENT_SOURCE_DIR}/cmake/toolchains/mingw-w64-i686.cmake
               -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE} -DQOR_BUILD_TESTS=OFF -DQOR_BUILD_TOOLS=OFF
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    BUILD_BYPRODUCTS ${QOR_X86_SDK}/bin/libQOR_POS_SDK_CORE.dll ${QOR_X86_SDK}/lib/libQOR_POS_SDK_CORE.lib)

  set(QOR_NATIVE_DIR ${PROJECT_BINARY_DIR}/native)
  set(QOR_NATIVE_SIMULATOR ${QOR_NATIVE_DIR}/tools/terminal_simulator/qor-terminal-simulator)
  ExternalProject_Add(qor_native_simulator
    SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR}
    BINARY_DIR ${QOR_NATIVE_DIR}
    CMAKE_ARGS -DCMAKE_BUILD_TYPE=Release -DQOR_BUILD_TESTS=OFF -DQOR_BUILD_TOOLS=ON
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    BUILD_BYPRODUCTS ${QOR_NATIVE_SIMULATOR} ${QOR_NATIVE_DIR}/bundle/linux-x64/libQOR_POS_SDK_CORE.so.1)

  include(cmake/nuget.cmake)
else()
  # The x86 build with tests (the Windows step's run under 32-bit Wine) talks
  # to the simulator of the 64-bit build's native side build.
  set(QOR_NATIVE_SIMULATOR "" CACHE FILEPATH "The native terminal simulator the x86 tests talk to")
endif()

if(QOR_BUILD_TESTS)
  # GoogleTest from Debian's sources, built with the cross compiler. Its own
  # code is not held to this project's warning flags.
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  get_directory_property(qor_saved_options COMPILE_OPTIONS)
  set_directory_properties(PROPERTIES COMPILE_OPTIONS "")
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  set_directory_properties(PROPERTIES COMPILE_OPTIONS "${qor_saved_options}")

  # The test areas that build for Windows.
  set(QOR_TEST_AREAS foundation connector binding win32)
  enable_testing()
  add_subdirectory(tests)
endif()
