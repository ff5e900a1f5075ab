# The Debian packages: `cpack -G DEB` in the build directory makes one package
# per install component, in the shape Debian gives its C libraries:
#   libqor-pos-sdk-core1     runtime      (Multi-Arch: same, debian/finish_packages.cmake)
#   libqor-pos-sdk-core-dev  development  (Multi-Arch: same)
#   qor-pos-sdk-tools        tools
# Dependencies on system libraries come from dpkg-shlibdeps; packages built
# against this one depend on it through its shlibs and symbols files. The
# ldconfig trigger replaces maintainer scripts (debian/finish_packages.cmake).

set(QOR_DEB_MAINTAINER "QOR POS SDK Team <pos-sdk@qor.example>")
set(QOR_DEB_REVISION 1)
set(QOR_DEB_VERSION ${PROJECT_VERSION}-${QOR_DEB_REVISION})
set(QOR_DEB_RUNTIME libqor-pos-sdk-core1)
set(QOR_DEB_DEVELOPMENT libqor-pos-sdk-core-dev)
set(QOR_DEB_TOOLS qor-pos-sdk-tools)
set(QOR_DEB_DIR ${PROJECT_BINARY_DIR}/debian)

# Control files of the runtime package. The symbols file gives each export
# the version that added it (debian/symbols); shlibs, and the tools' dependency,
# ask for the newest of those versions, the oldest library that has them all.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/debian/symbols QOR_SYMBOL_LINES REGEX "^ [^ ]+@[^ ]+ [0-9.]+$")
set(QOR_DEB_SYMBOLS "libQOR_POS_SDK_CORE.so.${PROJECT_VERSION_MAJOR} ${QOR_DEB_RUNTIME} #MINVER#\n")
string(APPEND QOR_DEB_SYMBOLS "* Build-Depends-Package: ${QOR_DEB_DEVELOPMENT}\n")
set(QOR_DEB_ABI_VERSION 0)
foreach(line ${QOR_SYMBOL_LINES})
  string(APPEND QOR_DEB_SYMBOLS "${line}\n")
  string(REGEX REPLACE ".* " "" since "${line}")
  if(since VERSION_GREATER QOR_DEB_ABI_VERSION)
    set(QOR_DEB_ABI_VERSION ${since})
  endif()
endforeach()
if(QOR_DEB_ABI_VERSION VERSION_GREATER PROJECT_VERSION)
  message(FATAL_ERROR "debian/symbols names ${QOR_DEB_ABI_VERSION}, newer than the project version ${PROJECT_VERSION}")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/debian/symbols)
file(WRITE ${QOR_DEB_DIR}/control/symbols "${QOR_DEB_SYMBOLS}")
file(WRITE ${QOR_DEB_DIR}/control/shlibs
  "libQOR_POS_SDK_CORE ${PROJECT_VERSION_MAJOR} ${QOR_DEB_RUNTIME} (>= ${QOR_DEB_ABI_VERSION})\n")
file(WRITE ${QOR_DEB_DIR}/control/triggers "activate-noawait ldconfig\n")

# Every package's /usr/share/doc/<package>: the machine-readable copyright
# file and the Debian changelog. Only the packages get them: the rules are
# left out of a plain `cmake --install`.
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${QOR_DEB_DIR}/changelog.Debian @ONLY)
execute_process(COMMAND gzip -9n -c ${QOR_DEB_DIR}/changelog.Debian
  OUTPUT_FILE ${QOR_DEB_DIR}/changelog.Debian.gz RESULT_VARIABLE QOR_GZIP_STATUS)
if(NOT QOR_GZIP_STATUS EQUAL 0)
  message(FATAL_ERROR "gzip of the Debian changelog failed")
endif()
# The upstream changelog goes in as changelog.gz, as Debian names it.
execute_process(COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/CHANGELOG.md
  OUTPUT_FILE ${QOR_DEB_DIR}/changelog.gz RESULT_VARIABLE QOR_GZIP_STATUS)
if(NOT QOR_GZIP_STATUS EQUAL 0)
  message(FATAL_ERROR "gzip of CHANGELOG.md failed")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md)
foreach(pair "runtime;${QOR_DEB_RUNTIME}" "development;${QOR_DEB_DEVELOPMENT}" "tools;${QOR_DEB_TOOLS}")
  list(GET pair 0 component)
  list(GET pair 1 package)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright ${QOR_DEB_DIR}/changelog.Debian.gz
      ${QOR_DEB_DIR}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component} EXCLUDE_FROM_ALL)
  # Built here, never uploaded to Debian: no ITP bug for the first entry to close.
  file(WRITE ${QOR_DEB_DIR}/overrides/${package}
    "# Packaged by the project itself, not uploaded to Debian: no ITP bug to close.\n"
    "${package}: initial-upload-closes-no-bugs\n")
  install(FILES ${QOR_DEB_DIR}/overrides/${package}
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()
# The licence travels as the copyright file; the rest of the documents and
# the example go with the development files. Documents over 4 KiB go in
# compressed (gzip -9n), as Debian ships its documentation.
list(REMOVE_ITEM QOR_DOCUMENTS ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md)
set(QOR_DEB_DOCUMENTS "")
file(MAKE_DIRECTORY ${QOR_DEB_DIR}/doc)
foreach(document ${QOR_DOCUMENTS} ${QOR_DOCUMENT_PAGES})
  file(SIZE ${document} size)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${document})
  if(size LESS_EQUAL 4096)
    list(APPEND QOR_DEB_DOCUMENTS ${document})
    continue()
  endif()
  get_filename_component(name ${document} NAME)
  execute_process(COMMAND gzip -9n -c ${document}
    OUTPUT_FILE ${QOR_DEB_DIR}/doc/${name}.gz RESULT_VARIABLE QOR_GZIP_STATUS)
  if(NOT QOR_GZIP_STATUS EQUAL 0)
    message(FATAL_ERROR "gzip of ${document} failed")
  endif()
  list(APPEND QOR_DEB_DOCUMENTS ${QOR_DEB_DIR}/doc/${name}.gz)
endforeach()
install(FILES ${QOR_DEB_DOCUMENTS}
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${QOR_DEB_DEVELOPMENT} COMPONENT development EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/examples/CMakeLists.txt ${PROJECT_SOURCE_DIR}/examples/ip_transaction.c
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${QOR_DEB_DEVELOPMENT}/examples
  COMPONENT development EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development)
if(TARGET qor_host AND TARGET qor-terminal-simulator)
  list(APPEND CPACK_COMPONENTS_ALL tools)
endif()
set(CPACK_PACKAGE_NAME qor-pos-sdk)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "QOR")
set(CPACK_PACKAGE_CONTACT ${QOR_DEB_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${QOR_DEB_REVISION})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${QOR_DEB_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SOURCE qor-pos-sdk)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Stripped, as Debian ships binaries; the debug information stays in the build tree.
set(CPACK_STRIP_FILES TRUE)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debian/finish_packages.cmake)
# Reproducible packages: every time stamp in them (file times, the archive
# members) is the source date unless the caller of cpack gives one
# (SOURCE_DATE_EPOCH, read by CPack and by dpkg-deb).
file(WRITE ${QOR_DEB_DIR}/cpack_project.cmake
  "if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})\n  set(ENV{SOURCE_DATE_EPOCH} ${QOR_SOURCE_DATE_EPOCH})\nendif()\n")
set(CPACK_PROJECT_CONFIG_FILE ${QOR_DEB_DIR}/cpack_project.cmake)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${QOR_DEB_RUNTIME})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
  ${QOR_DEB_DIR}/control/shlibs ${QOR_DEB_DIR}/control/symbols ${QOR_DEB_DIR}/control/triggers)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "payment-terminal transactions over USB serial or TCP/IP
libQOR_POS_SDK_CORE is a shared library with a C interface that a till or
shop program loads to send signed card-transaction requests to a payment
terminal, reached through a USB-to-serial adapter or over TCP/IP, and to
receive its verified replies.
.
This package holds the shared library.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${QOR_DEB_DEVELOPMENT})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${QOR_DEB_RUNTIME} (= ${QOR_DEB_VERSION})")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "payment-terminal transactions - development files
libQOR_POS_SDK_CORE is a shared library with a C interface that a till or
shop program loads to send signed card-transaction requests to a payment
terminal, reached through a USB-to-serial adapter or over TCP/IP, and to
receive its verified replies.
.
This package holds the header, the CMake package (find_package(QorPosSdk)),
the pkg-config file (qor-pos-sdk), the qor_pos_sdk(3) man page, the
documentation and an example host program.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${QOR_DEB_TOOLS})
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
# qor_host loads the library with dlopen, which dpkg-shlibdeps cannot see; it
# calls every export, the newest included.
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${QOR_DEB_RUNTIME} (>= ${QOR_DEB_ABI_VERSION})")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "payment-terminal transactions - host tool and terminal simulator
libQOR_POS_SDK_CORE is a shared library with a C interface that a till or
shop program loads to send signed card-transaction requests to a payment
terminal, reached through a USB-to-serial adapter or over TCP/IP.
.
This package holds qor_host, which runs one transaction through the library
as a till program does, and qor-terminal-simulator, a stand-in terminal on
TCP/IP or on a pseudo-terminal for trying a till without a terminal.")

# The arm64 cross build (cmake/toolchains/aarch64-linux-gnu.cmake): packages
# for arm64, whose dependencies dpkg-shlibdeps cannot find (the arm64
# libraries are in the private sysroot, not installed), so they are named
# here: the run-time packages linked against, at least at the upstream
# version of the sysroot's (its .qor-packages).
if(CMAKE_CROSSCOMPILING AND QOR_ARM64_SYSROOT)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  file(STRINGS ${QOR_ARM64_SYSROOT}/.qor-packages qor_sysroot_packages)
  set(qor_cross_depends "")
  foreach(package libc6 libgcc-s1 libstdc++6 libcxx-serial1)
    set(line "")
    foreach(entry ${qor_sysroot_packages})
      string(FIND "${entry}" "${package} " position)
      if(position EQUAL 0)
        set(line "${entry}")
      endif()
    endforeach()
    if(NOT line)
      message(FATAL_ERROR "the arm64 sysroot has no ${package} (${QOR_ARM64_SYSROOT}/.qor-packages)")
    endif()
    string(REGEX REPLACE "^[^ ]+ ([0-9]+:)?([^-]+)-.*$" "\\2" upstream "${line}")
    list(APPEND qor_cross_depends "${package} (>= ${upstream})")
  endforeach()
  string(JOIN ", " qor_cross_depends ${qor_cross_depends})
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "${qor_cross_depends}")
  string(APPEND CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS ", ${qor_cross_depends}")
endif()

# cpack packs what has been built: it does not build the whole tree first
# (neither does `cmake --install`), so packing never rebuilds binaries that
# other processes may be using.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
include(CPack)
