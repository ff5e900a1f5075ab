# Installation of the shared library for hosts and integrators, the CMake
# package and pkg-config file that consumers build against, and the Debian
# package made by CPack. Only the shared library and the public header are
# installed; the static archive and the object library exist for the tests.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QOR_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/QorPosSdk)

install(TARGETS QOR_POS_SDK_CORE
  EXPORT QorPosSdkTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/qor_pos_sdk.h
  ${PROJECT_BINARY_DIR}/include/qor_pos_sdk_version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# find_package(QorPosSdk) gives the imported target QorPosSdk::QOR_POS_SDK_CORE,
# which carries the include directory. The exported file locates the prefix
# relative to itself, so an installed tree can be moved.
install(EXPORT QorPosSdkTargets
  NAMESPACE QorPosSdk::
  FILE QorPosSdkTargets.cmake
  DESTINATION ${QOR_CMAKE_PACKAGE_DIR})
configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/QorPosSdkConfig.cmake.in
  ${PROJECT_BINARY_DIR}/QorPosSdkConfig.cmake
  INSTALL_DESTINATION ${QOR_CMAKE_PACKAGE_DIR})
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/QorPosSdkConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/QorPosSdkConfig.cmake
  ${PROJECT_BINARY_DIR}/QorPosSdkConfigVersion.cmake
  DESTINATION ${QOR_CMAKE_PACKAGE_DIR})

# pkg-config: the prefix is derived from the .pc file's own place (pcfiledir),
# so the same file is right under /usr, under /usr/local and in a staging or
# temporary prefix given to `cmake --install --prefix`.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  message(FATAL_ERROR "packaging: CMAKE_INSTALL_LIBDIR and CMAKE_INSTALL_INCLUDEDIR must be relative")
endif()
file(RELATIVE_PATH QOR_PC_TO_PREFIX
  /qor-prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /qor-prefix)
string(REGEX REPLACE "/$" "" QOR_PC_TO_PREFIX "${QOR_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/qor-pos-sdk.pc.in
  ${PROJECT_BINARY_DIR}/qor-pos-sdk.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/qor-pos-sdk.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Debian package: `cpack -G DEB` in the build directory.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME libqor-pos-sdk-core)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "QOR")
set(CPACK_PACKAGE_CONTACT "QOR POS SDK maintainers <pos-sdk@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Card transactions on a payment terminal over a USB serial adapter or TCP/IP")
set(CPACK_PACKAGE_DESCRIPTION
  "Shared library with a C interface that a cash-register program loads to send signed transaction requests to a payment terminal and to receive its verified replies, with its public header, a CMake package and a pkg-config file.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcxx-serial1, libstdc++6, libc6")
# A shlibs file, and postinst/postrm scripts that run ldconfig.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# Debug information stays in the build tree.
set(CPACK_STRIP_FILES TRUE)
# cpack packs what has been built: it does not build the whole tree first
# (neither does `cmake --install`), so packing never rebuilds binaries that
# other processes may be using.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
include(CPack)
