// The log directory fails in the middle of a transaction: it is removed
// (the next line makes it again), its file system turns read-only or fills
// up, or it is removed where it cannot be made again. The reply still arrives unchanged; the only trace
// a logging failure may leave in the outcome is what the log sink itself
// records (-10002 when the directory cannot be made again).

#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "exports_fixture.h"
#include "private_mounts.h"
#include "scratch_directory.h"

namespace reliability {
namespace {

namespace fs = std::filesystem;

// Writes into the directory until its file system is full, and pads each
// log file to the end of its last page, so that no further line fits
// anywhere (tmpfs hands out whole pages).
void fill_up(const fs::path& directory, const fs::path& logs) {
    {
        std::ofstream filler(directory / "filler", std::ios::binary);
        const std::string block(4096, '\0');
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
        }
    }
    for (const auto& entry : fs::directory_iterator(logs)) {
        const auto size = fs::file_size(entry.path());
        std::ofstream log(entry.path(), std::ios::binary | std::ios::app);
        log << std::string(static_cast<std::size_t>((4096 - size % 4096) % 4096), '\n');
    }
}

struct LogFault {
    const char* name;
    // Prepares the scratch root; returns the log directory to use.
    std::function<fs::path(const fs::path& root)> prepare;
    // Strikes while the terminal holds the request and has not answered.
    std::function<void(const fs::path& root, const fs::path& logs)> strike;
    int expected_code;
    std::string expected_message;
    bool later_lines_kept;  // whether lines logged after the strike reach a file
};

class LogFaults : public ExportsTest {};

TEST_F(LogFaults, ALogDirectoryFailingDuringATransactionLeavesItsOutcomeAlone) {
    QOR_SKIP_WITHOUT_PRIVATE_MOUNTS();
    const std::vector<LogFault> faults = {
        {"removed", [](const fs::path& root) { return root / "logs"; },
         [](const fs::path&, const fs::path& logs) { fs::remove_all(logs); }, 0, "", true},
        {"made read-only",
         [](const fs::path& root) {
             fs::create_directory(root / "ro");
             mount_tmpfs((root / "ro").string(), "size=1m");
             return root / "ro" / "logs";
         },
         [](const fs::path& root, const fs::path&) { remount_read_only((root / "ro").string()); }, 0, "", false},
        {"on a file system that fills up",
         [](const fs::path& root) {
             fs::create_directory(root / "full");
             mount_tmpfs((root / "full").string(), "size=64k");
             return root / "full" / "logs";
         },
         [](const fs::path& root, const fs::path& logs) { fill_up(root / "full", logs); }, 0, "", false},
        {"removed where it cannot be made again",
         [](const fs::path& root) {
             fs::create_directory(root / "gone");
             mount_tmpfs((root / "gone").string(), "size=1m");
             return root / "gone" / "logs";
         },
         [](const fs::path& root, const fs::path& logs) {
             fs::remove_all(logs);
             remount_read_only((root / "gone").string());
         },
         -10002, "Unable to create a directory", false},
    };
    const std::string body = "{\"status\":\"APPROVED\",\"log\":\"failing\"}";
    HandTerminal terminal;
    for (const LogFault& fault : faults) {
        SCOPED_TRACE(fault.name);
        ScratchDirectory scratch;
        const fs::path logs = fault.prepare(scratch.path);
        init_ip();
        ASSERT_EQ(QOR_SetLogDirectoryPath(wide(logs.string()).c_str()), 0);

        terminal.play([&](HandTerminal& t) {
            if (t.take_request().empty()) return;
            // Logging worked up to here.
            EXPECT_TRUE(has_line_ending_with(log_lines(logs), "(timeout: 5000 ms)."));
            fault.strike(scratch.path, logs);
            const int fd = t.connect_reply();
            HandTerminal::send_all(fd, signed_reply(body));
            close(fd);
        });
        const Outcome outcome = transact("{\"log\":\"failing\"}", 5000);
        terminal.join();
        EXPECT_EQ(outcome.reply, body);
        EXPECT_EQ(outcome.code, fault.expected_code);
        EXPECT_EQ(outcome.message, fault.expected_message);
        EXPECT_LT(outcome.wait_ms, 3000);
        EXPECT_EQ(has_line_ending_with(log_lines(logs), "Received data: " + signed_reply(body)),
                  fault.later_lines_kept);

        QOR_ReleaseIpConnection();
        for (const char* mounted : {"ro", "full", "gone"}) {
            if (fs::exists(scratch.path / mounted)) unmount((scratch.path / mounted).string());
        }
    }
}

}  // namespace
}  // namespace reliability
