#pragma once
// The simulator's decision on a payment: a request that is a JSON object with
// a numeric "amount" member is declined when the amount is above the limit
// (--decline-above, 100000 by default) and approved otherwise.

#include <string>

namespace qor_sim {

// The "amount" member of the request's top-level JSON object, as written
// (for instance "1250" or "12.50"), when the request is such an object and
// the member is a number. Members of nested objects do not count; the first
// "amount" member wins.
bool find_amount(const std::string& request, std::string& amount);

// Whether the amount (a JSON number) is above the limit.
bool is_declined(const std::string& amount, long long decline_above);

}  // namespace qor_sim
