/*
 * Pairs an error code with its text; the getters return copies, so a string obtained here outlives
 * the object, and the full form is built on each call.
 */
#include "foundation/pos_connector_exception.h"

#include <utility>

namespace qor {

PosConnectorException::PosConnectorException(int code, std::string message)
    : error_code(code), message(std::move(message)) {}

int PosConnectorException::get_error_code() const { return error_code; }

std::string PosConnectorException::get_message() const { return message; }

std::string PosConnectorException::get_full_message() const {
    return message + " (Error Code: " + std::to_string(error_code) + ")";
}

}  // namespace qor
