# Where things are installed, decided before the tools are configured (they
# find the library and the simulator's shim relative to their own place).
# The library goes into the multiarch directory (lib/x86_64-linux-gnu on
# amd64) as Debian's own libraries do, unless CMAKE_INSTALL_LIBDIR is given.
if(NOT DEFINED CMAKE_INSTALL_LIBDIR AND CMAKE_LIBRARY_ARCHITECTURE)
  set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH "Object code libraries (LIBDIR)")
endif()
set(CMAKE_INSTALL_DOCDIR share/doc/qor-pos-sdk CACHE PATH "Documentation root (DOCDIR)")
include(GNUInstallDirs)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}")
  message(FATAL_ERROR "CMAKE_INSTALL_LIBDIR and CMAKE_INSTALL_BINDIR must be relative")
endif()
# The terminal simulator's modem-line shim: private, not a library to link.
set(QOR_SHIM_DIR ${CMAKE_INSTALL_LIBDIR}/qor-pos-sdk)
# The same places as seen from the installed programs.
file(RELATIVE_PATH QOR_BINDIR_TO_LIBDIR /p/${CMAKE_INSTALL_BINDIR} /p/${CMAKE_INSTALL_LIBDIR})
file(RELATIVE_PATH QOR_BINDIR_TO_SHIM_DIR /p/${CMAKE_INSTALL_BINDIR} /p/${QOR_SHIM_DIR})
