#pragma once
// Finding the terminal's port: the table of supported adapters, matching a
// listed port against it, choosing a port from the system's list, and
// printing that list.

#include <array>
#include <string>

#include "usb/serial_port_list.h"

namespace qor_pos_usb {

// Five adapters, each as the Unix listing reports it followed by the
// upper-case form of Windows' listing.
extern const std::array<std::string, 10> supported_device_ids;

// True when the hardware id holds one of the forms this platform's listing
// reports (listed_id_form), case-sensitively.
bool is_supported_device(PortRecord info);

// Copies the first listed port that matches into info: the port whose device
// path equals name, or, for an empty name, the first supported adapter.
// Without a match info stays as given. Listing failures propagate.
void get_serial_port_info(std::string name, PortRecord& info);

// One line per listed port on standard output: path, hardware id, description.
void print_all_ports_info();

}  // namespace qor_pos_usb
