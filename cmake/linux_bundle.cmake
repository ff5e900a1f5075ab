# The library as the NuGet package and the Python wheel carry it, for machines
# where neither the Debian package nor the serial library is installed:
# bundle/<rid>/ (linux-x64, or linux-arm64 in the arm64 cross build) holds
#   libQOR_POS_SDK_CORE.so.1  the same objects, exports and SONAME as the
#                             installed library, stripped, found its
#                             dependencies first in its own directory
#                             (RUNPATH $ORIGIN)
#   libcxx-serial-<hash>.so.1 Debian's serial library (it ships no static
#                             archive) under a name of its own, its SONAME and
#                             the library's NEEDED entry with it, so that a
#                             process that has loaded the system's copy still
#                             binds this library to the one beside it
#   THIRD-PARTY-NOTICES.txt   the serial library's copyright and licence
# Beyond these two files only glibc, libstdc++ and libgcc_s are needed.
if(NOT QOR_SANITIZE STREQUAL "")
  return()
endif()

add_library(QOR_POS_SDK_CORE_bundled SHARED EXCLUDE_FROM_ALL $<TARGET_OBJECTS:qor_core_objects>)
target_link_libraries(QOR_POS_SDK_CORE_bundled PRIVATE qor_serial Threads::Threads)
# The installed library's export rules, and RUNPATH rather than RPATH.
target_link_options(QOR_POS_SDK_CORE_bundled PRIVATE ${QOR_LIBRARY_LINK_OPTIONS} "LINKER:--enable-new-dtags")
set_target_properties(QOR_POS_SDK_CORE_bundled PROPERTIES
  OUTPUT_NAME QOR_POS_SDK_CORE
  LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bundle/build
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR}
  BUILD_RPATH "\$ORIGIN"
  LINK_DEPENDS ${QOR_VERSION_SCRIPT})

# The serial library's file and the name the loader looks for (its SONAME).
get_filename_component(QOR_SERIAL_REAL_FILE ${QOR_SERIAL_LIBRARY} REALPATH)
execute_process(COMMAND ${CMAKE_OBJDUMP} -p ${QOR_SERIAL_REAL_FILE}
  OUTPUT_VARIABLE qor_serial_headers RESULT_VARIABLE qor_status)
string(REGEX MATCH "SONAME +([^\n]+)" qor_soname_line "${qor_serial_headers}")
set(QOR_SERIAL_SONAME ${CMAKE_MATCH_1})
if(NOT qor_status EQUAL 0 OR QOR_SERIAL_SONAME STREQUAL "")
  message(FATAL_ERROR "cannot read the SONAME of ${QOR_SERIAL_REAL_FILE}")
endif()
set(QOR_SERIAL_COPYRIGHT /usr/share/doc/libcxx-serial1/copyright)
# The bundled copy's name: the system's with the start of the file's SHA-256
# inserted, as wheel repair tools name what they bundle.
find_program(QOR_PATCHELF patchelf)
if(NOT QOR_PATCHELF)
  message(FATAL_ERROR "patchelf not found: install the Debian package patchelf (it renames the bundled serial library)")
endif()
file(SHA256 ${QOR_SERIAL_REAL_FILE} qor_serial_hash)
string(SUBSTRING ${qor_serial_hash} 0 8 qor_serial_hash)
string(REGEX REPLACE "^(.*)\\.so\\.(.*)$" "\\1-${qor_serial_hash}.so.\\2" QOR_SERIAL_BUNDLED_NAME ${QOR_SERIAL_SONAME})
if(QOR_SERIAL_BUNDLED_NAME STREQUAL QOR_SERIAL_SONAME)
  message(FATAL_ERROR "cannot form the bundled name of ${QOR_SERIAL_SONAME}")
endif()

# .NET's runtime identifier of the machine the library is built for.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(QOR_BUNDLE_RID linux-arm64)
else()
  set(QOR_BUNDLE_RID linux-x64)
endif()
set(QOR_BUNDLE_DIR ${PROJECT_BINARY_DIR}/bundle/${QOR_BUNDLE_RID})
set(QOR_BUNDLE_LIBRARY ${QOR_BUNDLE_DIR}/libQOR_POS_SDK_CORE.so.${PROJECT_VERSION_MAJOR})
set(QOR_BUNDLE_NOTICES ${QOR_BUNDLE_DIR}/THIRD-PARTY-NOTICES.txt)
set(QOR_BUNDLE_SERIAL ${QOR_BUNDLE_DIR}/${QOR_SERIAL_BUNDLED_NAME})
add_custom_command(OUTPUT ${QOR_BUNDLE_LIBRARY} ${QOR_BUNDLE_SERIAL} ${QOR_BUNDLE_NOTICES}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${QOR_BUNDLE_DIR}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${QOR_BUNDLE_DIR}
  COMMAND ${CMAKE_STRIP} --strip-unneeded -o ${QOR_BUNDLE_LIBRARY} $<TARGET_FILE:QOR_POS_SDK_CORE_bundled>
  COMMAND ${CMAKE_STRIP} --strip-unneeded -o ${QOR_BUNDLE_SERIAL} ${QOR_SERIAL_REAL_FILE}
  COMMAND ${QOR_PATCHELF} --set-soname ${QOR_SERIAL_BUNDLED_NAME} ${QOR_BUNDLE_SERIAL}
  COMMAND ${QOR_PATCHELF} --replace-needed ${QOR_SERIAL_SONAME} ${QOR_SERIAL_BUNDLED_NAME} ${QOR_BUNDLE_LIBRARY}
  COMMAND sh -c "{ echo \"$0 is Debian's libcxx-serial ($1), carried with its symbol table stripped and its SONAME changed to its file name, otherwise unchanged.\"; echo; cat \"$2\"; } > \"$3\""
          ${QOR_SERIAL_BUNDLED_NAME} ${QOR_SERIAL_SONAME} ${QOR_SERIAL_COPYRIGHT} ${QOR_BUNDLE_NOTICES}
  DEPENDS QOR_POS_SDK_CORE_bundled ${QOR_SERIAL_REAL_FILE} ${QOR_SERIAL_COPYRIGHT}
  COMMENT "The self-contained Linux library in ${QOR_BUNDLE_DIR}"
  VERBATIM)
add_custom_target(qor_linux_bundle ALL
  DEPENDS ${QOR_BUNDLE_LIBRARY} ${QOR_BUNDLE_SERIAL} ${QOR_BUNDLE_NOTICES})
set_target_properties(qor_linux_bundle PROPERTIES
  QOR_BUNDLE_DIR ${QOR_BUNDLE_DIR} QOR_SERIAL_SONAME ${QOR_SERIAL_SONAME}
  QOR_SERIAL_BUNDLED_NAME ${QOR_SERIAL_BUNDLED_NAME})
