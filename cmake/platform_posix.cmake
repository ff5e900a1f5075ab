# What the Unix library needs beyond its sources, for the one library
# definition in the top-level CMakeLists.txt: the serial library, and the
# version script that exports the QOR_ functions and nothing else.

# Debian's libcxx-serial-dev: header <serial.h>, library libcxx-serial.
find_path(QOR_SERIAL_INCLUDE_DIR serial.h)
find_library(QOR_SERIAL_LIBRARY cxx-serial)
if(NOT QOR_SERIAL_INCLUDE_DIR OR NOT QOR_SERIAL_LIBRARY)
  message(FATAL_ERROR "The serial library was not found: install the Debian package libcxx-serial-dev")
endif()
add_library(qor_serial INTERFACE)
target_include_directories(qor_serial INTERFACE ${QOR_SERIAL_INCLUDE_DIR})
target_compile_definitions(qor_serial INTERFACE HAVE_STDINT_H)
target_link_libraries(qor_serial INTERFACE ${QOR_SERIAL_LIBRARY} Threads::Threads)

set(QOR_PLATFORM_DEFINITIONS "")
set(QOR_PLATFORM_LIBRARIES qor_serial Threads::Threads)
set(QOR_LIBRARY_EXTRA_SOURCES "")

set(QOR_VERSION_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/QOR_POS_SDK_CORE.map)
# -z nodelete: a host's dlclose leaves the library mapped, as the Windows DLL
# pins itself, since a timer thread may still be finishing when it comes.
set(QOR_LIBRARY_LINK_OPTIONS
  "LINKER:--version-script=${QOR_VERSION_SCRIPT}" "LINKER:--no-undefined" "LINKER:-z,nodelete")
# libQOR_POS_SDK_CORE.so.1 (the SONAME) -> .so.<version>.
set(QOR_LIBRARY_PROPERTIES
  SOVERSION ${PROJECT_VERSION_MAJOR}
  LINK_DEPENDS ${QOR_VERSION_SCRIPT})
