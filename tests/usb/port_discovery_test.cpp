// Which listed port the USB module takes for the terminal, and how it prints
// the list: the real serial library lists a /dev and sysfs that each test
// lays out in its sandbox.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <serial.h>

#include "usb/usb_port_discovery.h"
#include "usb_sandbox.h"

namespace {

using usb_test::UsbSandbox;

// Varies only the hardware id; the path and description stay fixed, so a difference between two
// verdicts can come from nothing else.
qor_pos_usb::PortRecord with_hardware_id(const std::string& hardware_id) {
    return qor_pos_usb::PortRecord{"/dev/ttyUSB0", "USB-Serial Controller", hardware_id};
}

TEST(UsbDeviceMatching, MatchesLowerCaseIdsAnywhereInTheHardwareId) {
    struct Case {
        const char* hardware_id;
        bool supported;
    };
    const Case cases[] = {
        {"USB VID:PID=067b:2303", true},
        {"USB VID:PID=067b:23a3", true},
        {"USB VID:PID=05c6:9025", true},
        {"USB VID:PID=05c6:90dc", true},
        {"USB VID:PID=05c6:90db", true},
        {"USB VID:PID=067b:2303 SNR=A12345", true},
        {"prefix USB VID:PID=05c6:90db", true},
        {"USB VID:PID=067B:2303", false},  // upper-case digits
        {"USB VID:PID=05C6:90DC", false},
        {"USB\\VID_067B&PID_2303", false},  // the kept second form is not matched
        {"USB VID:PID=067b:2304", false},
        {"USB VID:PID=1a86:7523", false},
        {"USB VID:PID=067b", false},
        {"n/a", false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(qor_pos_usb::is_supported_device(with_hardware_id(c.hardware_id)), c.supported) << c.hardware_id;
    }
}

// The supported pair stands in the path and the description but not in the hardware id, so a
// search through the other fields would fail here.
TEST(UsbDeviceMatching, LooksOnlyAtTheHardwareId) {
    const qor_pos_usb::PortRecord info{"USB VID:PID=067b:2303", "USB VID:PID=067b:2303", "n/a"};
    EXPECT_FALSE(qor_pos_usb::is_supported_device(info));
}

// One listed port: /dev/<tty>, with a USB device of these ids behind it when
// vendor is set (otherwise the library reports "n/a").
struct ListedPort {
    // The name without "/dev/", as the sandbox calls take it; the expected paths below carry the
    // prefix.
    const char* tty;
    // Null for a port with no USB device behind it, in which case product is not read either.
    const char* vendor;
    const char* product;
};

// One layout of ports with the name asked for and the path that should be chosen.
struct ChoiceCase {
    const char* what;
    std::vector<ListedPort> ports;
    const char* name;      // the connector's port name
    const char* expected;  // chosen device path; empty: info left as given
};

class UsbPortChoice : public testing::TestWithParam<ChoiceCase> {
protected:
    void SetUp() override {
        QOR_SKIP_WITHOUT_USB_SANDBOX();
        sandbox = std::make_unique<UsbSandbox>();
    }
    std::unique_ptr<UsbSandbox> sandbox;
};

// Lays out the ports, asks for a choice with a record that is already filled, and then checks
// either that the record was replaced as a whole or that it was not touched.
TEST_P(UsbPortChoice, ChoosesThePortOrLeavesInfoAlone) {
    const ChoiceCase& c = GetParam();
    for (const ListedPort& port : c.ports) {
        sandbox->add_regular_file(port.tty);
        if (port.vendor) sandbox->add_usb_device(port.tty, port.vendor, port.product);
    }
    // Three different non-empty words, so a field that was cleared, overwritten or swapped with
    // another shows up in the comparison.
    const qor_pos_usb::PortRecord untouched{"left", "as", "given"};
    qor_pos_usb::PortRecord info = untouched;
    qor_pos_usb::get_serial_port_info(c.name, info);

    // No port should be chosen, so each of the three fields must still hold its starting word.
    if (std::string(c.expected).empty()) {
        EXPECT_EQ(info.port, untouched.port);
        EXPECT_EQ(info.description, untouched.description);
        EXPECT_EQ(info.hardware_id, untouched.hardware_id);
        return;
    }
    EXPECT_EQ(info.port, c.expected);
    // All three fields come from the same listed entry.
    bool found = false;
    // Lists the same unchanged sandbox again to get the entry that the record should equal.
    // Without the found flag, a path missing from the list would skip the comparisons and still
    // pass.
    for (const serial::PortInfo& listed : serial::list_ports()) {
        if (listed.port != c.expected) continue;
        found = true;
        EXPECT_EQ(info.description, listed.description);
        EXPECT_EQ(info.hardware_id, listed.hardware_id);
    }
    EXPECT_TRUE(found);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, UsbPortChoice,
    testing::Values(ChoiceCase{"one_adapter", {{"ttyUSB0", "067b", "2303"}}, "", "/dev/ttyUSB0"},
                    ChoiceCase{"other_supported_id", {{"ttyUSB3", "05c6", "90db"}}, "", "/dev/ttyUSB3"},
                    ChoiceCase{"unsupported_id", {{"ttyUSB0", "1a86", "7523"}}, "", ""},
                    ChoiceCase{"upper_case_ids", {{"ttyUSB0", "067B", "23A3"}}, "", ""},
                    ChoiceCase{"no_device", {}, "", ""},
                    ChoiceCase{"port_without_usb_device", {{"ttyACM0", nullptr, nullptr}}, "", ""},
                    ChoiceCase{"two_adapters_first_listed",
                               {{"ttyUSB0", "067b", "2303"}, {"ttyUSB1", "05c6", "9025"}},
                               "",
                               "/dev/ttyUSB0"},
                    ChoiceCase{
                        "skips_unsupported_before_adapter",
                        {{"ttyACM0", nullptr, nullptr}, {"ttyUSB0", "1a86", "7523"}, {"ttyUSB1", "067b", "2303"}},
                        "",
                        "/dev/ttyUSB1"},
                    ChoiceCase{"name_selects_unsupported_port",
                               {{"ttyUSB0", "067b", "2303"}, {"ttyUSB1", "1a86", "7523"}},
                               "/dev/ttyUSB1",
                               "/dev/ttyUSB1"},
                    ChoiceCase{"name_must_match_whole_path", {{"ttyUSB0", "067b", "2303"}}, "/dev/ttyUSB", ""},
                    ChoiceCase{"name_of_no_listed_port", {{"ttyUSB0", "067b", "2303"}}, "/dev/ttyUSB9", ""}),
    [](const testing::TestParamInfo<ChoiceCase>& info) { return std::string(info.param.what); });

class UsbPortListing : public testing::Test {
protected:
    void SetUp() override {
        QOR_SKIP_WITHOUT_USB_SANDBOX();
        sandbox = std::make_unique<UsbSandbox>();
    }
    std::unique_ptr<UsbSandbox> sandbox;
};

// Covers both kinds of line: a port without a USB device shows "n/a" and its bare name, while one
// with a serial number carries it in the hardware id and again in the description.
TEST_F(UsbPortListing, PrintsPathHardwareIdAndDescriptionPerPortInListingOrder) {
    sandbox->add_regular_file("ttyACM0");
    sandbox->add_regular_file("ttyUSB0");
    sandbox->add_usb_device("ttyUSB0", "067b", "2303", "A1B2");

    testing::internal::CaptureStdout();
    qor_pos_usb::print_all_ports_info();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "/dev/ttyACM0, n/a, ttyACM0\n"
              "/dev/ttyUSB0, USB VID:PID=067b:2303 SNR=A1B2, Prolific USB-Serial Controller A1B2\n");
}

// The sandbox is left without ports, so a heading or a blank line would make this fail.
TEST_F(UsbPortListing, PrintsNothingForAnEmptyList) {
    testing::internal::CaptureStdout();
    qor_pos_usb::print_all_ports_info();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
