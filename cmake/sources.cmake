# The library's sources, listed by where they build. Every platform builds the
# common lists; each adds its own files (*_posix.cpp, or *_windows.cpp and the
# Win32 backends). A new source file is added here.
set(QOR_SRC ${CMAKE_CURRENT_LIST_DIR}/../src)

# Foundation and the abstract connector: no operating-system calls.
set(QOR_SOURCES_CORE
  ${QOR_SRC}/foundation/md5.cpp
  ${QOR_SRC}/foundation/pos_connector_exception.cpp
  ${QOR_SRC}/foundation/qor_pos_sdk_util.cpp
  ${QOR_SRC}/foundation/timer_task.cpp
  ${QOR_SRC}/connector/base_pos_connector.cpp
  ${QOR_SRC}/connector/outcome_callables.cpp
  ${QOR_SRC}/connector/bounds.cpp)

# The transports and the C interface: the operating system only through the
# seams (ip/socket_io.h, ip/socket_address.h, usb/serial_line.h, foundation/platform.h).
set(QOR_SOURCES_TRANSPORTS
  ${QOR_SRC}/binding/binding_callbacks.cpp
  ${QOR_SRC}/binding/binding_state.cpp
  ${QOR_SRC}/binding/ip_exports.cpp
  ${QOR_SRC}/binding/log_sink.cpp
  ${QOR_SRC}/binding/reconcile_exports.cpp
  ${QOR_SRC}/binding/send_request.cpp
  ${QOR_SRC}/binding/shared_exports.cpp
  ${QOR_SRC}/binding/usb_exports.cpp
  ${QOR_SRC}/binding/version_export.cpp
  ${QOR_SRC}/ip/bounded_read.cpp
  ${QOR_SRC}/ip/ip_job.cpp
  ${QOR_SRC}/ip/ip_job_wait.cpp
  ${QOR_SRC}/ip/ip_late_replies.cpp
  ${QOR_SRC}/ip/pos_ip_address_connector.cpp
  ${QOR_SRC}/ip/pos_ip_address_connector_read.cpp
  ${QOR_SRC}/ip/qor_pos_ip_address.cpp
  ${QOR_SRC}/usb/pos_usb_connector.cpp
  ${QOR_SRC}/usb/pos_usb_connector_read.cpp
  ${QOR_SRC}/usb/reply_frames.cpp
  ${QOR_SRC}/usb/usb_drain.cpp
  ${QOR_SRC}/usb/usb_job.cpp
  ${QOR_SRC}/usb/usb_port_discovery.cpp)

# Unix: POSIX calls and the serial library.
set(QOR_SOURCES_POSIX
  ${QOR_SRC}/foundation/platform_posix.cpp
  ${QOR_SRC}/ip/socket_address_posix.cpp
  ${QOR_SRC}/ip/socket_io_posix.cpp
  ${QOR_SRC}/usb/serial_line_posix.cpp
  ${QOR_SRC}/usb/serial_port_list_posix.cpp)

# Windows: the Win32 API.
set(QOR_SOURCES_WINDOWS
  ${QOR_SRC}/binding/dll_main_windows.cpp
  ${QOR_SRC}/foundation/platform_windows.cpp
  ${QOR_SRC}/ip/socket_address_windows.cpp
  ${QOR_SRC}/ip/socket_io_windows.cpp
  ${QOR_SRC}/usb/serial_line_windows.cpp
  ${QOR_SRC}/usb/serial_port_list_windows.cpp)

# This build's own list.
if(WIN32)
  set(QOR_SOURCES_PLATFORM ${QOR_SOURCES_WINDOWS})
else()
  set(QOR_SOURCES_PLATFORM ${QOR_SOURCES_POSIX})
endif()
