# The Windows build, included from the top-level CMakeLists.txt when WIN32.
# For now: the platform-independent parts (foundation, connector), the
# Windows files of the foundation, and the Win32 backends of the transports
# (src/*/win32), as a static library with their tests. The connectors and
# the binding reach the operating system only through src/ip/socket_io.h,
# src/ip/socket_address.h and src/usb/serial_line.h; the DLL waits for their
# *_windows.cpp implementations.
if(NOT QOR_SANITIZE STREQUAL "")
  message(FATAL_ERROR "The Windows build has no sanitizer builds")
endif()
# -static in the toolchain's linker flags puts the C++ runtime and winpthread
# into the binaries; Windows' own DLLs are the only imports left.

file(GLOB_RECURSE QOR_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/src/foundation/*.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/connector/*.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/*/win32/*.cpp)
list(FILTER QOR_SOURCES EXCLUDE REGEX "_posix\\.cpp$")

add_library(qor_core_objects OBJECT ${QOR_SOURCES})
target_include_directories(qor_core_objects PUBLIC
  ${CMAKE_CURRENT_SOURCE_DIR}/include
  ${CMAKE_CURRENT_SOURCE_DIR}/src)
# Windows 7 and later (CancelIoEx, WSA_FLAG_NO_HANDLE_INHERIT).
target_compile_definitions(qor_core_objects PUBLIC _WIN32_WINNT=0x0601 WIN32_LEAN_AND_MEAN NOMINMAX
  PRIVATE QOR_BUILDING_DLL)
target_link_libraries(qor_core_objects PUBLIC Threads::Threads ws2_32 setupapi advapi32)

add_library(qor_core_static STATIC $<TARGET_OBJECTS:qor_core_objects>)
target_link_libraries(qor_core_static PUBLIC qor_core_objects)

if(QOR_BUILD_TESTS)
  # GoogleTest from Debian's sources, built with the cross compiler. Its own
  # code is not held to this project's warning flags.
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  get_directory_property(qor_saved_options COMPILE_OPTIONS)
  set_directory_properties(PROPERTIES COMPILE_OPTIONS "")
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  set_directory_properties(PROPERTIES COMPILE_OPTIONS "${qor_saved_options}")

  # The test areas that build for Windows so far.
  set(QOR_TEST_AREAS foundation connector win32)
  enable_testing()
  add_subdirectory(tests)
endif()
