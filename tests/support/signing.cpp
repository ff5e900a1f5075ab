/*
 * Forwards both calls unchanged to the simulator's own functions, text first and then key.
 */
#include "signing.h"

#include "simulator_messages.h"

namespace qor_test {

std::string checksum(const std::string& text, const std::string& key) { return qor_sim::checksum(text, key); }

std::string sign(const std::string& body, const std::string& key) { return qor_sim::sign(body, key); }

}  // namespace qor_test
