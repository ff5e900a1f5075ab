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
include(${CMAKE_CURRENT_LIST_DIR}/source_date.cmake)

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

# pkg-config: the file names the prefix it is installed under, as Debian's
# own .pc files do (prefix=/usr in the packages, the given prefix for
# `cmake --install --prefix`). The prefix is known only when installing, so
# the file is finished then, from a copy with everything else filled in.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  message(FATAL_ERROR "packaging: CMAKE_INSTALL_LIBDIR and CMAKE_INSTALL_INCLUDEDIR must be relative")
endif()
set(QOR_PC_PREFIX "@QOR_PC_PREFIX@")
configure_file(${CMAKE_CURRENT_LIST_DIR}/qor-pos-sdk.pc.in ${PROJECT_BINARY_DIR}/qor-pos-sdk.pc.template @ONLY)
set(QOR_PC_FILE ${PROJECT_BINARY_DIR}/pkgconfig/qor-pos-sdk.pc)
install(CODE "
  file(READ \"${PROJECT_BINARY_DIR}/qor-pos-sdk.pc.template\" qor_pc_text)
  string(REPLACE \"@QOR_PC_PREFIX@\" \"\${CMAKE_INSTALL_PREFIX}\" qor_pc_text \"\${qor_pc_text}\")
  file(WRITE \"${QOR_PC_FILE}\" \"\${qor_pc_text}\")"
  COMPONENT development)
install(FILES ${QOR_PC_FILE} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

# The tools, with the simulator's modem-line shim in a private directory of
# the library directory, where the simulator looks for it (QOR_SHIM_DIR).
if(TARGET qor_host AND TARGET qor-terminal-simulator)
  # qor_host_installed is qor_host without the build tree's library path.
  install(TARGETS qor_host_installed qor-terminal-simulator
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  install(TARGETS qor_modem_lines_shim
    LIBRARY DESTINATION ${QOR_SHIM_DIR} COMPONENT tools)
endif()

include(${CMAKE_CURRENT_LIST_DIR}/documentation.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/debian.cmake)

