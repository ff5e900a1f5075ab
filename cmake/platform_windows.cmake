# What the Windows library (cross-built with mingw-w64,
# cmake/toolchains/mingw-w64-x86_64.cmake) needs beyond its sources, for the
# one library definition in the top-level CMakeLists.txt: the Win32 import
# libraries, the version resource, and export rules that export what QOR_API
# marks and nothing else.
if(NOT QOR_SANITIZE STREQUAL "")
  message(FATAL_ERROR "The Windows build has no sanitizer builds")
endif()
# -static in the toolchain's linker flags puts the C++ runtime and winpthread
# into the binaries; Windows' own DLLs are the only imports left.

# Windows 7 and later (CancelIoEx, WSA_FLAG_NO_HANDLE_INHERIT).
# QOR_BUILDING_DLL is public: the tests link these objects, not the DLL, so
# they must not import the functions.
set(QOR_PLATFORM_DEFINITIONS _WIN32_WINNT=0x0601 WIN32_LEAN_AND_MEAN NOMINMAX QOR_BUILDING_DLL)
set(QOR_PLATFORM_LIBRARIES Threads::Threads ws2_32 setupapi advapi32)

# The architecture, as the SDK's name and the import-library tools call it.
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86")
  set(QOR_WINDOWS_ARCH x86)
  set(QOR_DLLTOOL_MACHINE i386)
  set(QOR_DLL_ENTRY _qor_dll_entry@12)  # stdcall's decorated name
else()
  set(QOR_WINDOWS_ARCH x86_64)
  set(QOR_DLLTOOL_MACHINE i386:x86-64)
  set(QOR_DLL_ENTRY qor_dll_entry)
endif()

# The version resource, compiled with windres outside CMake's RC language so
# that the project's compiler warnings flags never reach windres.
configure_file(${CMAKE_CURRENT_LIST_DIR}/qor_pos_sdk_version.rc.in
  ${PROJECT_BINARY_DIR}/qor_pos_sdk_version.rc @ONLY)
set(QOR_VERSION_RESOURCE ${PROJECT_BINARY_DIR}/qor_pos_sdk_version_rc.obj)
add_custom_command(OUTPUT ${QOR_VERSION_RESOURCE}
  COMMAND ${CMAKE_RC_COMPILER} -O coff -i ${PROJECT_BINARY_DIR}/qor_pos_sdk_version.rc -o ${QOR_VERSION_RESOURCE}
  DEPENDS ${PROJECT_BINARY_DIR}/qor_pos_sdk_version.rc
  COMMENT "Compiling the DLL's version resource")
set(QOR_LIBRARY_EXTRA_SOURCES ${QOR_VERSION_RESOURCE})

# The DLL exports what QOR_API marks (dllexport while QOR_BUILDING_DLL is
# defined) and nothing else: no symbol is exported automatically, not even
# from the static runtime libraries linked in. The linker writes the export
# list as a .def file, from which the MSVC import library is made.
set(QOR_DEF_FILE ${PROJECT_BINARY_DIR}/libQOR_POS_SDK_CORE.def)
# The PE header states the oldest Windows the DLL runs on, 6.1 (Windows 7), as
# _WIN32_WINNT above; the linker's default would claim 4.0.
set(QOR_WINDOWS_MINIMUM_VERSION 6.1)
string(REPLACE "." ";" qor_minimum ${QOR_WINDOWS_MINIMUM_VERSION})
list(GET qor_minimum 0 qor_minimum_major)
list(GET qor_minimum 1 qor_minimum_minor)
# The entry point (src/binding/dll_main_windows.cpp) skips the C runtime's
# teardown when the process ends.
set(QOR_LIBRARY_LINK_OPTIONS "LINKER:--exclude-all-symbols" "LINKER:--no-undefined"
  "LINKER:--entry,${QOR_DLL_ENTRY}"
  "LINKER:--output-def,${QOR_DEF_FILE}"
  "LINKER:--major-os-version,${qor_minimum_major}" "LINKER:--minor-os-version,${qor_minimum_minor}"
  "LINKER:--major-subsystem-version,${qor_minimum_major}"
  "LINKER:--minor-subsystem-version,${qor_minimum_minor}")
# libQOR_POS_SDK_CORE.dll with the GNU import archive libQOR_POS_SDK_CORE.dll.a.
set(QOR_LIBRARY_PROPERTIES
  PREFIX "lib" SUFFIX ".dll"
  IMPORT_PREFIX "lib" IMPORT_SUFFIX ".dll.a")
