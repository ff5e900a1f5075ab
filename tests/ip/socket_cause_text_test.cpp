// The text a socket failure's cause is logged with, as the jobs' threads
// format it at the same time.
#include "ip/socket_io.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

namespace {

struct CauseCase {
    int error;
    const char* text;
};

// glibc's texts; an unknown number is named with its value.
const CauseCase kCases[] = {
    {ECONNREFUSED, "Connection refused"}, {ETIMEDOUT, "Connection timed out"}, {EADDRINUSE, "Address already in use"},
    {EHOSTUNREACH, "No route to host"},   {4095, "Unknown error 4095"},
};

TEST(SocketCauseText, NamesEachCauseOnEveryThreadAtOnce) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 2000;
    std::vector<std::string> wrong(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &wrong] {
            for (int round = 0; round < kRounds && wrong[t].empty(); ++round) {
                const CauseCase& c = kCases[(t + round) % std::size(kCases)];
                const std::string text = qor_pos_ip::cause_text(-c.error);
                if (text != c.text) {
                    wrong[t] = std::to_string(c.error) + " gave \"" + text + "\"";
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(wrong[t], "") << "thread " << t;
    }
}

}  // namespace
