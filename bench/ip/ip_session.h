#pragma once
// An IP connector made through the exports for the terminal on 127.0.0.1,
// released when the bench is done with it.

#include <stdexcept>
#include <string>

#include "qor_pos_sdk.h"
#include "support/signed_reply.h"
#include "wide_text.h"

namespace qor_bench {

// The tests' byte-per-unit texts (tests/support/wide_text.h).
using qor_test::narrow;
using qor_test::wide;

class IpSession {
public:
    IpSession() {
        if (QOR_InitIpConnection(L"127.0.0.1", wide(BENCH_KEY).c_str()) != 0) {
            throw std::runtime_error("QOR_InitIpConnection failed: " + narrow(QOR_GetErrorMessage()));
        }
    }
    ~IpSession() { QOR_ReleaseIpConnection(); }
    IpSession(const IpSession&) = delete;
    IpSession& operator=(const IpSession&) = delete;
};

// The request every IP bench sends.
inline std::wstring bench_request() { return wide("{\"amount\":\"1.00\",\"type\":\"SALE\",\"id\":\"42\"}"); }

}  // namespace qor_bench
