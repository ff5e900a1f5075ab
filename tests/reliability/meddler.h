#pragma once
// A host thread of failing calls for the soaks: it may not change what the
// till's thread reads.

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "qor_pos_sdk.h"
#include "wide_text.h"

namespace reliability {

// Another host thread making failing calls without pause: an empty key, a
// log directory that is a file, sends with invalid arguments. None of them
// may be accepted, and none may reach what the till's thread reads.
class Meddler {
public:
    explicit Meddler(const std::string& not_a_directory)
        : bad_directory(qor_test::wide(not_a_directory)), thread([this] { meddle(); }) {}
    ~Meddler() { stop(); }

    void stop() {
        stopping = true;
        if (thread.joinable()) thread.join();
    }
    long own_failures() const { return own_failures_seen; }
    long accepted() const { return accepted_calls; }

private:
    void meddle() {
        while (!stopping) {
            expect_failure(QOR_UpdateKey(L""), QOR_INVALID_VALUE_ERROR);
            expect_failure(QOR_SetReplyReference(L""), QOR_INVALID_VALUE_ERROR);
            expect_failure(QOR_SetLogDirectoryPath(bad_directory.c_str()), QOR_LOG_DIRECTORY_ERROR);
            expect_failure(QOR_SendDataByIp(L"", 1000), QOR_INVALID_VALUE_ERROR);
            expect_failure(QOR_SendDataByIp(L"{\"meddler\":1}", 0), QOR_INVALID_VALUE_ERROR);
            std::this_thread::sleep_for(std::chrono::microseconds(500));  // the meddler's pace
        }
    }
    // Its own failure is what its getters read, unless a transaction's
    // record came after it: only counted, not required.
    void expect_failure(int result, int code) {
        if (result != -1) ++accepted_calls;
        if (result == -1 && QOR_GetErrorCode() == code) ++own_failures_seen;
    }

    const std::wstring bad_directory;
    std::atomic<bool> stopping{false};
    std::atomic<long> own_failures_seen{0};
    std::atomic<long> accepted_calls{0};
    std::thread thread;
};

}  // namespace reliability
