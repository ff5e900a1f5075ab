# The Windows build, included from the top-level CMakeLists.txt when WIN32:
# libQOR_POS_SDK_CORE.dll with its import libraries, the static archive the
# tests link, the tests (run under Wine), and the SDK zip of what a Windows
# integrator needs (cmake/windows_sdk.cmake).
if(NOT QOR_SANITIZE STREQUAL "")
  message(FATAL_ERROR "The Windows build has no sanitizer builds")
endif()
# -static in the toolchain's linker flags puts the C++ runtime and winpthread
# into the binaries; Windows' own DLLs are the only imports left.

include(cmake/sources.cmake)
add_library(qor_core_objects OBJECT ${QOR_SOURCES_CORE} ${QOR_SOURCES_TRANSPORTS} ${QOR_SOURCES_WINDOWS})
target_include_directories(qor_core_objects PUBLIC
  ${CMAKE_CURRENT_SOURCE_DIR}/include
  ${PROJECT_BINARY_DIR}/include
  ${CMAKE_CURRENT_SOURCE_DIR}/src)
# Windows 7 and later (CancelIoEx, WSA_FLAG_NO_HANDLE_INHERIT).
# QOR_BUILDING_DLL is public: the tests link these objects, not the DLL, so
# they must not import the functions.
target_compile_definitions(qor_core_objects PUBLIC _WIN32_WINNT=0x0601 WIN32_LEAN_AND_MEAN NOMINMAX
  QOR_BUILDING_DLL)
target_link_libraries(qor_core_objects PUBLIC Threads::Threads ws2_32 setupapi advapi32)

add_library(qor_core_static STATIC $<TARGET_OBJECTS:qor_core_objects>)
target_link_libraries(qor_core_static PUBLIC qor_core_objects)

# The architecture, as the SDK's name and the import-library tools call it.
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86")
  set(QOR_WINDOWS_ARCH x86)
  set(QOR_DLLTOOL_MACHINE i386)
else()
  set(QOR_WINDOWS_ARCH x86_64)
  set(QOR_DLLTOOL_MACHINE i386:x86-64)
endif()

# The version resource, compiled with windres outside CMake's RC language so
# that the project's compiler warnings flags never reach windres.
configure_file(cmake/qor_pos_sdk_version.rc.in ${PROJECT_BINARY_DIR}/qor_pos_sdk_version.rc @ONLY)
set(QOR_VERSION_RESOURCE ${PROJECT_BINARY_DIR}/qor_pos_sdk_version_rc.obj)
add_custom_command(OUTPUT ${QOR_VERSION_RESOURCE}
  COMMAND ${CMAKE_RC_COMPILER} -O coff -i ${PROJECT_BINARY_DIR}/qor_pos_sdk_version.rc -o ${QOR_VERSION_RESOURCE}
  DEPENDS ${PROJECT_BINARY_DIR}/qor_pos_sdk_version.rc
  COMMENT "Compiling the DLL's version resource")

# The DLL exports what QOR_API marks (dllexport while QOR_BUILDING_DLL is
# defined) and nothing else: no symbol is exported automatically, not even
# from the static runtime libraries linked in. The linker writes the export
# list as a .def file, from which the MSVC import library is made.
set(QOR_DEF_FILE ${PROJECT_BINARY_DIR}/libQOR_POS_SDK_CORE.def)
add_library(QOR_POS_SDK_CORE SHARED $<TARGET_OBJECTS:qor_core_objects> ${QOR_VERSION_RESOURCE})
target_include_directories(QOR_POS_SDK_CORE PUBLIC
  ${CMAKE_CURRENT_SOURCE_DIR}/include ${PROJECT_BINARY_DIR}/include)
target_link_libraries(QOR_POS_SDK_CORE PRIVATE Threads::Threads ws2_32 setupapi advapi32)
target_link_options(QOR_POS_SDK_CORE PRIVATE "LINKER:--exclude-all-symbols" "LINKER:--no-undefined"
  "LINKER:--output-def,${QOR_DEF_FILE}")
set_target_properties(QOR_POS_SDK_CORE PROPERTIES
  PREFIX "lib" SUFFIX ".dll"
  IMPORT_PREFIX "lib" IMPORT_SUFFIX ".dll.a"
  VERSION ${PROJECT_VERSION})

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
