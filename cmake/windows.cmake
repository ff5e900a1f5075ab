# The Windows build, included from the top-level CMakeLists.txt when WIN32:
# libQOR_POS_SDK_CORE.dll with its import library libQOR_POS_SDK_CORE.dll.a,
# the static archive the tests link, the tests (run under Wine), and a zip of
# what a Windows integrator needs.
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

# The DLL exports what QOR_API marks (dllexport while QOR_BUILDING_DLL is
# defined) and nothing else: no symbol is exported automatically, not even
# from the static runtime libraries linked in.
add_library(QOR_POS_SDK_CORE SHARED $<TARGET_OBJECTS:qor_core_objects>)
target_include_directories(QOR_POS_SDK_CORE PUBLIC
  ${CMAKE_CURRENT_SOURCE_DIR}/include ${PROJECT_BINARY_DIR}/include)
target_link_libraries(QOR_POS_SDK_CORE PRIVATE Threads::Threads ws2_32 setupapi advapi32)
target_link_options(QOR_POS_SDK_CORE PRIVATE "LINKER:--exclude-all-symbols" "LINKER:--no-undefined")
set_target_properties(QOR_POS_SDK_CORE PROPERTIES
  PREFIX "lib" SUFFIX ".dll"
  IMPORT_PREFIX "lib" IMPORT_SUFFIX ".dll.a"
  VERSION ${PROJECT_VERSION})

# The zip for Windows integrators, made with every build.
set(QOR_WINDOWS_ZIP ${PROJECT_BINARY_DIR}/libQOR_POS_SDK_CORE-${PROJECT_VERSION}-windows-x86_64.zip)
set(QOR_ZIP_ROOT ${PROJECT_BINARY_DIR}/zip/libQOR_POS_SDK_CORE-${PROJECT_VERSION}-windows-x86_64)
file(GLOB QOR_ZIP_DOCS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/docs/*.md)
set(QOR_ZIP_TOP_FILES ${CMAKE_CURRENT_SOURCE_DIR}/README.md ${CMAKE_CURRENT_SOURCE_DIR}/CHANGELOG.md)
if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
  list(APPEND QOR_ZIP_TOP_FILES ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
endif()
add_custom_command(OUTPUT ${QOR_WINDOWS_ZIP}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${QOR_ZIP_ROOT}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${QOR_ZIP_ROOT}/bin ${QOR_ZIP_ROOT}/lib
          ${QOR_ZIP_ROOT}/include ${QOR_ZIP_ROOT}/docs
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:QOR_POS_SDK_CORE> ${QOR_ZIP_ROOT}/bin/
  # The build's DLL keeps its debug information; the zip's goes without.
  COMMAND ${CMAKE_STRIP} --strip-debug ${QOR_ZIP_ROOT}/bin/$<TARGET_FILE_NAME:QOR_POS_SDK_CORE>
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_LINKER_FILE:QOR_POS_SDK_CORE> ${QOR_ZIP_ROOT}/lib/
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_SOURCE_DIR}/include/qor_pos_sdk.h
          ${PROJECT_BINARY_DIR}/include/qor_pos_sdk_version.h ${QOR_ZIP_ROOT}/include/
  COMMAND ${CMAKE_COMMAND} -E copy ${QOR_ZIP_DOCS} ${QOR_ZIP_ROOT}/docs/
  COMMAND ${CMAKE_COMMAND} -E copy ${QOR_ZIP_TOP_FILES} ${QOR_ZIP_ROOT}/
  COMMAND ${CMAKE_COMMAND} -E rm -f ${QOR_WINDOWS_ZIP}
  COMMAND ${CMAKE_COMMAND} -E chdir ${PROJECT_BINARY_DIR}/zip
          ${CMAKE_COMMAND} -E tar cf ${QOR_WINDOWS_ZIP} --format=zip
          libQOR_POS_SDK_CORE-${PROJECT_VERSION}-windows-x86_64
  DEPENDS QOR_POS_SDK_CORE ${CMAKE_CURRENT_SOURCE_DIR}/include/qor_pos_sdk.h
          ${PROJECT_BINARY_DIR}/include/qor_pos_sdk_version.h ${QOR_ZIP_DOCS} ${QOR_ZIP_TOP_FILES}
  COMMENT "Packing ${QOR_WINDOWS_ZIP}")
add_custom_target(qor_windows_zip ALL DEPENDS ${QOR_WINDOWS_ZIP})

if(QOR_BUILD_TESTS)
  # GoogleTest from Debian's sources, built with the cross compiler. Its own
  # code is not held to this project's warning flags.
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  get_directory_property(qor_saved_options COMPILE_OPTIONS)
  set_directory_properties(PROPERTIES COMPILE_OPTIONS "")
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  set_directory_properties(PROPERTIES COMPILE_OPTIONS "${qor_saved_options}")

  # The terminal simulator the Windows tests talk to runs on Linux: a native
  # build of it, made with the host's compilers in a build directory of its own.
  include(ExternalProject)
  set(QOR_NATIVE_DIR ${PROJECT_BINARY_DIR}/native)
  ExternalProject_Add(qor_native_simulator
    SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR}
    BINARY_DIR ${QOR_NATIVE_DIR}
    CMAKE_ARGS -DCMAKE_BUILD_TYPE=Release -DQOR_BUILD_TESTS=OFF -DQOR_BUILD_TOOLS=ON
    BUILD_COMMAND ${CMAKE_COMMAND} --build ${QOR_NATIVE_DIR} --target qor-terminal-simulator
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    BUILD_BYPRODUCTS ${QOR_NATIVE_DIR}/tools/terminal_simulator/qor-terminal-simulator)
  set(QOR_NATIVE_SIMULATOR ${QOR_NATIVE_DIR}/tools/terminal_simulator/qor-terminal-simulator)

  # The test areas that build for Windows.
  set(QOR_TEST_AREAS foundation connector binding win32)
  enable_testing()
  add_subdirectory(tests)
endif()
