// With a reference named, a read that holds a status line and then the
// request's own signed reply, in one burst: the signed reply is either
// delivered or kept as a late answer, never dropped.
#include <string>
#include <vector>

#include "usb_connector_fixture.h"

namespace {

using namespace std::chrono_literals;
using usb_test::UsbConnectorTest;

const std::string kOwn = R"({"result":"approved","reference":"REF-0042"})";

TEST_F(UsbConnectorTest, AnApprovalReadAfterAStatusLineIsNotLost) {
    connector->reference_next_request("REF-0042");
    answer_with({"OK\r\n" + qor_test::sign(kOwn, kKey) + "\r\n"});
    transact("sale", 3000);
    terminal->join();
    const std::vector<std::string> received = reports.starting_with("received: ");
    const std::vector<std::string> late = reports.starting_with("late: ");
    const bool delivered = received == std::vector<std::string>{kOwn};
    const bool kept = late == std::vector<std::string>{kOwn};
    EXPECT_TRUE(delivered || kept) << "received: " << received.size() << ", late: " << late.size();
    expect_idle();
}

}  // namespace
