# Installation of the shared library for hosts and integrators, the CMake
# package and pkg-config file that consumers build against, the tools, the
# documentation, and the Debian packages made by CPack (cmake/debian.cmake).
# The static archive and the object library exist for the tests only.
#
# Components, one Debian package each:
#   runtime      the shared library and its SONAME link
#   development  headers, unversioned link, CMake package, pkg-config, docs, qor_pos_sdk(3)
#   tools        qor_host, the terminal simulator and its shim, their man pages

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QOR_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/QorPosSdk)

install(TARGETS QOR_POS_SDK_CORE
  EXPORT QorPosSdkTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/qor_pos_sdk.h
  ${PROJECT_BINARY_DIR}/include/qor_pos_sdk_version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)

# find_package(QorPosSdk) gives the imported target QorPosSdk::QOR_POS_SDK_CORE,
# which carries the include directory. The exported file locates the prefix
# relative to itself, so an installed tree can be moved.
install(EXPORT QorPosSdkTargets
  NAMESPACE QorPosSdk::
  FILE QorPosSdkTargets.cmake
  DESTINATION ${QOR_CMAKE_PACKAGE_DIR} COMPONENT development)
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
  DESTINATION ${QOR_CMAKE_PACKAGE_DIR} COMPONENT development)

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
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

# The tools, with the simulator's modem-line shim in a private directory of
# the library directory, where the simulator looks for it (QOR_SHIM_DIR).
if(TARGET qor_host AND TARGET qor-terminal-simulator)
  install(TARGETS qor_host qor-terminal-simulator
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  install(TARGETS qor_modem_lines_shim
    LIBRARY DESTINATION ${QOR_SHIM_DIR} COMPONENT tools)
endif()

include(${CMAKE_CURRENT_LIST_DIR}/documentation.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/debian.cmake)

