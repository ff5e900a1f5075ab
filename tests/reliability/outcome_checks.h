#pragma once
// What any outcome read back through the exports may look like, whatever
// happened before: the getters' codes and messages, and the shape of a reply
// of the terminal simulator.

#include <string>

namespace reliability {

// A code the library can record: 0, a connector code 1 to 9, or one of the
// C interface's -10001, -10002, -10004. -10003 is left out on purpose: here
// it would mean an unexpected failure (an exception caught at the interface).
bool is_expected_code(int code);

// The empty text, a message of the C interface, or a connector message.
bool is_expected_message(const std::string& message);

// A verified reply of the simulator in its normal mode: the JSON body that
// echoes the request.
bool is_simulator_reply(const std::string& reply);

}  // namespace reliability
