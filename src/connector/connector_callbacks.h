#pragma once
// The callables through which a connector reports a request's outcome.

#include <functional>
#include <string>

#include "foundation/pos_connector_exception.h"

namespace qor {

using WaitingResponseCallback = std::function<void()>;
using ReceivedResponseCallback = std::function<void(std::string)>;
using OperationTimeoutCallback = std::function<void()>;
using OperationErrorCallback = std::function<void(PosConnectorException)>;
using LogCallback = std::function<void(std::string)>;
// A verified answer that is not the reply of the request in flight (it came
// before the request was written, or lacks the request's reference).
using LateReplyCallback = std::function<void(std::string)>;

}  // namespace qor
