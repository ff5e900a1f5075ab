// The Windows backend of the port list (SetupAPI), with fake devices
// registered in the Wine prefix's registry (each test run has a prefix of its
// own), and the device table matched against what it lists.

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "usb/serial_port_list.h"
#include "usb/usb_port_discovery.h"

namespace s = qor_pos_usb;

namespace {

const wchar_t* const PORTS_CLASS = L"{4D36E978-E325-11CE-BFC1-08002BE10318}";
const wchar_t* const OTHER_CLASS = L"{4D36E96D-E325-11CE-BFC1-08002BE10318}";  // modems

bool set_text(HKEY key, const wchar_t* name, const std::wstring& value, DWORD type = REG_SZ) {
    return ::RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(value.c_str()),
                            static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
}

// Registers a device instance under HKLM\...\Enum as the system's device
// manager would have it: class, hardware ids, names, and the port name in
// its "Device Parameters" key (left out when port is empty).
bool register_device(const std::wstring& instance, const wchar_t* device_class, const std::wstring& hardware_ids,
                     const std::wstring& description, const std::wstring& port) {
    const std::wstring path = L"System\\CurrentControlSet\\Enum\\" + instance;
    HKEY key = nullptr;
    if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
        ERROR_SUCCESS) {
        return false;
    }
    bool ok = set_text(key, L"ClassGUID", device_class) && set_text(key, L"HardwareID", hardware_ids, REG_MULTI_SZ) &&
              set_text(key, L"DeviceDesc", L"USB Serial Port") && set_text(key, L"FriendlyName", description);
    if (ok && !port.empty()) {
        HKEY parameters = nullptr;
        ok = ::RegCreateKeyExW(key, L"Device Parameters", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &parameters,
                               nullptr) == ERROR_SUCCESS &&
             set_text(parameters, L"PortName", port);
        if (parameters != nullptr) ::RegCloseKey(parameters);
    }
    ::RegCloseKey(key);
    return ok;
}

// REG_MULTI_SZ: each id followed by a NUL, the list by one more (added by set_text).
std::wstring multi(const std::vector<std::wstring>& ids) {
    std::wstring out;
    for (const auto& id : ids) out += id + L'\0';
    return out;
}

const s::PortRecord* find_port(const std::vector<s::PortRecord>& ports, const std::string& name) {
    const auto found = std::find_if(ports.begin(), ports.end(), [&](const auto& p) { return p.port == name; });
    return found == ports.end() ? nullptr : &*found;
}

TEST(SerialPortList, ListsThePortsClassWithNameIdAndDescription) {
    ASSERT_TRUE(register_device(L"USB\\VID_067B&PID_2303\\QOR0001", PORTS_CLASS,
                                multi({L"USB\\VID_067B&PID_2303&REV_0300", L"USB\\VID_067B&PID_2303"}),
                                L"USB Serial Port (COM5)", L"COM5"));
    ASSERT_TRUE(register_device(L"USB\\VID_05C6&PID_90DB&MI_00\\QOR0002", PORTS_CLASS,
                                multi({L"USB\\VID_05C6&PID_90DB&REV_0000&MI_00"}), L"Terminal (COM12)", L"COM12"));
    // Not serial lines: a printer port of the same class, a COM name of another class.
    ASSERT_TRUE(register_device(L"ACPI\\PNP0401\\QOR0003", PORTS_CLASS, multi({L"ACPI\\PNP0401"}),
                                L"Printer Port (LPT1)", L"LPT1"));
    ASSERT_TRUE(register_device(L"USB\\VID_1234&PID_5678\\QOR0004", OTHER_CLASS, multi({L"USB\\VID_1234&PID_5678"}),
                                L"Modem (COM7)", L"COM7"));

    const std::vector<s::PortRecord> ports = s::list_serial_ports();
    const s::PortRecord* adapter = find_port(ports, "COM5");
    ASSERT_NE(adapter, nullptr);
    EXPECT_EQ(adapter->hardware_id, "USB\\VID_067B&PID_2303&REV_0300");
    EXPECT_EQ(adapter->description, "USB Serial Port (COM5)");
    const s::PortRecord* terminal = find_port(ports, "COM12");
    ASSERT_NE(terminal, nullptr);
    EXPECT_EQ(terminal->hardware_id, "USB\\VID_05C6&PID_90DB&REV_0000&MI_00");
    EXPECT_EQ(find_port(ports, "LPT1"), nullptr);
    EXPECT_EQ(find_port(ports, "COM7"), nullptr);

    // The device table's Windows form of an id is found in the listed id,
    // case-sensitively; an id of no row, or none at all, is not supported.
    EXPECT_TRUE(s::is_supported_device(*adapter));
    EXPECT_TRUE(s::is_supported_device(*terminal));
    EXPECT_FALSE(s::is_supported_device(s::PortRecord{"COM5", "", "USB\\VID_05C6&PID_9026&REV_0000"}));
    EXPECT_FALSE(s::is_supported_device(s::PortRecord{"COM5", "", "usb\\vid_067b&pid_2303&rev_0300"}));
    EXPECT_FALSE(s::is_supported_device(s::PortRecord{"COM5", "", ""}));
}

TEST(SerialPortList, ADeviceWithoutAPortNameIsLeftOut) {
    ASSERT_TRUE(register_device(L"USB\\VID_067B&PID_23A3\\QOR0005", PORTS_CLASS,
                                multi({L"USB\\VID_067B&PID_23A3&REV_0400"}), L"USB Serial Port", L""));
    for (const auto& port : s::list_serial_ports()) {
        EXPECT_EQ(port.hardware_id.find("PID_23A3"), std::string::npos) << port.port;
    }
}

}  // namespace
