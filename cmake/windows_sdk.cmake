# The SDK zip of one architecture, made with every Windows build:
# libQOR_POS_SDK_CORE-<version>-windows-<arch>.zip with
#   bin/     the DLL, stripped, with a link to its debug information
#   debug/   libQOR_POS_SDK_CORE.dll.debug, the DLL's DWARF debug information
#   lib/     the GNU import archive (.dll.a), the .def, and the MSVC import library (.lib)
#   include/ both headers
# and the documents, the licence, the third-party notices of the runtime
# libraries linked in, a readme of its own and the history.
find_program(QOR_LLVM_DLLTOOL NAMES llvm-dlltool-14 llvm-dlltool)
if(NOT QOR_LLVM_DLLTOOL)
  message(FATAL_ERROR "llvm-dlltool not found: install the Debian package llvm-14 (it makes the MSVC import library)")
endif()

set(QOR_SDK_NAME libQOR_POS_SDK_CORE-${PROJECT_VERSION}-windows-${QOR_WINDOWS_ARCH})
set(QOR_SDK_ROOT ${PROJECT_BINARY_DIR}/sdk/${QOR_SDK_NAME})
set(QOR_WINDOWS_ZIP ${PROJECT_BINARY_DIR}/${QOR_SDK_NAME}.zip)
set(QOR_SDK_DLL ${QOR_SDK_ROOT}/bin/libQOR_POS_SDK_CORE.dll)
set(QOR_SDK_DEBUG ${QOR_SDK_ROOT}/debug/libQOR_POS_SDK_CORE.dll.debug)
set(QOR_SDK_DEF ${QOR_SDK_ROOT}/lib/libQOR_POS_SDK_CORE.def)
set(QOR_SDK_MSVC_LIB ${QOR_SDK_ROOT}/lib/libQOR_POS_SDK_CORE.lib)

# The notices of the runtime libraries linked into the DLL statically
# (winpthreads, libstdc++, libgcc), from the copyright files of the Debian
# packages that ship them.
set(QOR_MINGW_COPYRIGHT /usr/share/doc/mingw-w64-common/copyright)
set(QOR_GCC_MINGW_COPYRIGHT /usr/share/doc/gcc-mingw-w64-base/copyright)
set(QOR_GPL3_TEXT /usr/share/common-licenses/GPL-3)
foreach(file ${QOR_MINGW_COPYRIGHT} ${QOR_GCC_MINGW_COPYRIGHT} ${QOR_GPL3_TEXT})
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "${file} not found: the Windows notices need mingw-w64-common, gcc-mingw-w64-base and base-files")
  endif()
endforeach()
set(QOR_WINDOWS_NOTICES ${PROJECT_BINARY_DIR}/THIRD-PARTY-NOTICES.txt)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_custom_command(OUTPUT ${QOR_WINDOWS_NOTICES}
  COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/cmake/windows_notices.py ${QOR_WINDOWS_NOTICES}
          ${QOR_MINGW_COPYRIGHT} ${QOR_GCC_MINGW_COPYRIGHT} ${QOR_GPL3_TEXT}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/cmake/windows_notices.py ${QOR_MINGW_COPYRIGHT}
          ${QOR_GCC_MINGW_COPYRIGHT} ${QOR_GPL3_TEXT}
  COMMENT "The third-party notices of the Windows DLL"
  VERBATIM)

# The zip's own readme: what it holds and the oldest Windows it runs on.
set(QOR_WINDOWS_README ${PROJECT_BINARY_DIR}/README-WINDOWS.txt)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/cmake/windows_readme.txt.in ${QOR_WINDOWS_README} @ONLY)

file(GLOB QOR_ZIP_DOCS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/docs/*.md)
set(QOR_ZIP_TOP_FILES ${CMAKE_CURRENT_SOURCE_DIR}/README.md ${CMAKE_CURRENT_SOURCE_DIR}/CHANGELOG.md
  ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE ${QOR_WINDOWS_NOTICES} ${QOR_WINDOWS_README})
add_custom_command(OUTPUT ${QOR_WINDOWS_ZIP}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${QOR_SDK_ROOT}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${QOR_SDK_ROOT}/bin ${QOR_SDK_ROOT}/debug ${QOR_SDK_ROOT}/lib
          ${QOR_SDK_ROOT}/include ${QOR_SDK_ROOT}/docs
  # The build's DLL keeps its symbols and debug information for the tests;
  # the SDK's goes without both, and names its debug file for debuggers.
  COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:QOR_POS_SDK_CORE> ${QOR_SDK_DEBUG}
  COMMAND ${CMAKE_STRIP} --strip-all -o ${QOR_SDK_DLL} $<TARGET_FILE:QOR_POS_SDK_CORE>
  COMMAND ${CMAKE_COMMAND} -E chdir ${QOR_SDK_ROOT}/debug
          ${CMAKE_OBJCOPY} --add-gnu-debuglink=libQOR_POS_SDK_CORE.dll.debug ${QOR_SDK_DLL}
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_LINKER_FILE:QOR_POS_SDK_CORE> ${QOR_SDK_ROOT}/lib/
  # The linker's export list, named after its DLL and without ordinals: hosts
  # import by name, and an ordinal would move with every export added.
  COMMAND sh -c "{ echo 'LIBRARY libQOR_POS_SDK_CORE.dll'; sed 's/ @[0-9]*$//' \"$0\"; } > \"$1\""
          ${QOR_DEF_FILE} ${QOR_SDK_DEF}
  COMMAND ${QOR_LLVM_DLLTOOL} -m ${QOR_DLLTOOL_MACHINE} -d ${QOR_SDK_DEF} -l ${QOR_SDK_MSVC_LIB}
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_SOURCE_DIR}/include/qor_pos_sdk.h
          ${PROJECT_BINARY_DIR}/include/qor_pos_sdk_version.h ${QOR_SDK_ROOT}/include/
  COMMAND ${CMAKE_COMMAND} -E copy ${QOR_ZIP_DOCS} ${QOR_SDK_ROOT}/docs/
  COMMAND ${CMAKE_COMMAND} -E copy ${QOR_ZIP_TOP_FILES} ${QOR_SDK_ROOT}/
  COMMAND ${CMAKE_COMMAND} -E rm -f ${QOR_WINDOWS_ZIP}
  COMMAND ${CMAKE_COMMAND} -E chdir ${PROJECT_BINARY_DIR}/sdk
          ${CMAKE_COMMAND} -E tar cf ${QOR_WINDOWS_ZIP} --format=zip ${QOR_SDK_NAME}
  DEPENDS QOR_POS_SDK_CORE ${CMAKE_CURRENT_SOURCE_DIR}/include/qor_pos_sdk.h
          ${PROJECT_BINARY_DIR}/include/qor_pos_sdk_version.h ${QOR_ZIP_DOCS} ${QOR_ZIP_TOP_FILES}
  BYPRODUCTS ${QOR_SDK_DLL} ${QOR_SDK_DEBUG} ${QOR_SDK_DEF} ${QOR_SDK_MSVC_LIB}
  COMMENT "Packing ${QOR_WINDOWS_ZIP}"
  VERBATIM)
add_custom_target(qor_windows_zip ALL DEPENDS ${QOR_WINDOWS_ZIP})
