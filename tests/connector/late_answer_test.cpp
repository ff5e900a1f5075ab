// The line a late answer is logged with keeps at most 4 KiB of it, whatever
// a peer sends, and says how long the answer was once it cuts.

#include <gtest/gtest.h>

#include <string>

#include "connector/base_pos_connector.h"

namespace {

TEST(LateAnswerLine, KeepsTheFirst4KiBAndSaysHowLongTheAnswerWas) {
    const std::string valid = "Late reply (signature valid), not delivered: ";
    const std::string failed = "Late reply (check failed), not delivered: ";
    const std::string head(4096, 'a');
    const struct {
        const char* name;
        bool valid;
        std::string answer;
        std::string line;
    } cases[] = {
        {"empty", false, "", failed},
        {"short", true, "OK", valid + "OK"},
        {"exactly 4 KiB", true, head, valid + head},
        {"one byte more", false, head + "b", failed + head + " ... (4097 bytes)"},
        {"1 MiB", false, head + std::string(1048576 - 4096, 'c'), failed + head + " ... (1048576 bytes)"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        EXPECT_EQ(qor::late_reply_line(entry.valid, entry.answer), entry.line);
    }
}

TEST(LateAnswerLine, OnlyASignedBodyCountsAsAnAnswerToKeep) {
    EXPECT_TRUE(qor::is_signed_body("{\"status\":\"APPROVED\"}"));
    for (const std::string status : {"OK", "TTM:CONNECTED", "TTM:DISCONNECT", "<?xml version=\"1.0\"?>", ""}) {
        EXPECT_FALSE(qor::is_signed_body(status)) << status;
    }
}

}  // namespace
