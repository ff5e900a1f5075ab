// Listing the serial ports through SetupAPI: the present devices of the
// Ports class, each with its port name from the device's registry key.

#include <windows.h>
// initguid.h first: this file defines GUID_DEVCLASS_PORTS for itself.
#include <initguid.h>
#include <devguid.h>
#include <setupapi.h>

#include <memory>
#include <vector>

#include "usb/serial_line_windows.h"
#include "usb/serial_port_list.h"

namespace qor_pos_usb {

// SetupAPI reports hardware ids as "USB\VID_067B&PID_2303&REV_0300".
const std::size_t listed_id_form = 1;

namespace {

std::string utf8_of(const wchar_t* text) {
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1) return std::string();
    std::string out(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    out.resize(static_cast<std::size_t>(size - 1));  // without the NUL
    return out;
}

// A text property of the device (REG_SZ, or the first string of REG_MULTI_SZ); empty when absent.
std::string device_text(HDEVINFO devices, SP_DEVINFO_DATA& device, DWORD property) {
    DWORD type = 0;
    DWORD size = 0;
    ::SetupDiGetDeviceRegistryPropertyW(devices, &device, property, &type, nullptr, 0, &size);
    if (size == 0 || (type != REG_SZ && type != REG_MULTI_SZ)) return std::string();
    // Two NULs more than asked for: the value may lack its terminators.
    std::vector<wchar_t> text(size / sizeof(wchar_t) + 2, L'\0');
    if (!::SetupDiGetDeviceRegistryPropertyW(devices, &device, property, &type, reinterpret_cast<BYTE*>(text.data()),
                                             size, nullptr)) {
        return std::string();
    }
    return utf8_of(text.data());
}

// The "PortName" value of the device's hardware key ("COM3"); empty when absent.
std::string port_name_of(HDEVINFO devices, SP_DEVINFO_DATA& device) {
    HKEY key = ::SetupDiOpenDevRegKey(devices, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == INVALID_HANDLE_VALUE) return std::string();
    wchar_t name[256] = {};
    DWORD type = 0;
    DWORD size = sizeof name - sizeof(wchar_t);  // room for a terminator the value may lack
    const LONG read = ::RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<BYTE*>(name), &size);
    ::RegCloseKey(key);
    if (read != ERROR_SUCCESS || type != REG_SZ) return std::string();
    return utf8_of(name);
}

}  // namespace

std::vector<PortRecord> list_serial_ports() {
    HDEVINFO devices = ::SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
    if (devices == INVALID_HANDLE_VALUE) throw SerialLineError("SetupDiGetClassDevsW", ::GetLastError());
    std::unique_ptr<void, decltype(&::SetupDiDestroyDeviceInfoList)> owner(devices, &::SetupDiDestroyDeviceInfoList);

    std::vector<PortRecord> ports;
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    for (DWORD index = 0; ::SetupDiEnumDeviceInfo(devices, index, &device); ++index) {
        PortRecord info;
        info.port = port_name_of(devices, device);
        // The Ports class holds printer ports too: only COM ports are serial lines.
        if (info.port.rfind("COM", 0) != 0) continue;
        info.hardware_id = device_text(devices, device, SPDRP_HARDWAREID);
        info.description = device_text(devices, device, SPDRP_FRIENDLYNAME);
        if (info.description.empty()) info.description = device_text(devices, device, SPDRP_DEVICEDESC);
        ports.push_back(std::move(info));
    }
    const DWORD error = ::GetLastError();
    if (error != ERROR_NO_MORE_ITEMS) throw SerialLineError("SetupDiEnumDeviceInfo", error);
    return ports;
}

}  // namespace qor_pos_usb
