#pragma once
// One transaction through the exports, as a till program runs it.

#include <string>

#include "host_options.h"
#include "library_loader.h"

namespace qor_host {

// Runs the transaction of `options` (ip or usb) with `request`, prints the
// reply on standard output or the failure on standard error, and returns the
// exit status (exit_status.h).
int run_transaction(const QorApi& api, const HostOptions& options, const std::string& request);

}  // namespace qor_host
