#pragma once
// The help text of qor_host.

namespace qor_host {

extern const char* const kUsage;

}  // namespace qor_host
