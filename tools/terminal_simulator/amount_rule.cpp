#include "amount_rule.h"

#include <cstdlib>

#include "request_members.h"

namespace qor_sim {

bool find_amount(const std::string& request, std::string& amount) {
    return find_member(request, "amount", MemberKind::number, amount);
}

// Strictly above: with a limit of 100000, "100000" is approved and "100000.01" is declined.
bool is_declined(const std::string& amount, long long decline_above) {
    return std::strtold(amount.c_str(), nullptr) > static_cast<long double>(decline_above);
}

}  // namespace qor_sim
