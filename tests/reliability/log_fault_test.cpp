// The log directory fails in the middle of a transaction: it is removed
// (the next line makes it again), its file system turns read-only or fills
// up, or it is removed where it cannot be made again. The reply still arrives
// unchanged and the outcome is the terminal's: a line that cannot be written
// is dropped and records nothing.

#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "exports_fixture.h"
#include "private_mounts.h"
#include "temp_dir.h"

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
    bool later_lines_kept;  // whether lines logged after the strike reach a file
    bool answered;          // false: the terminal stays silent until the time-out
};

class LogFaults : public ExportsTest {};

TEST_F(LogFaults, ALogDirectoryFailingDuringATransactionLeavesItsOutcomeAlone) {
    QOR_SKIP_WITHOUT_PRIVATE_MOUNTS();
    std::vector<LogFault> faults = {
        {"removed", [](const fs::path& root) { return root / "logs"; },
         [](const fs::path&, const fs::path& logs) { fs::remove_all(logs); }, true, true},
        {"made read-only",
         [](const fs::path& root) {
             fs::create_directory(root / "ro");
             mount_tmpfs((root / "ro").string(), "size=1m");
             return root / "ro" / "logs";
         },
         [](const fs::path& root, const fs::path&) { remount_read_only((root / "ro").string()); }, false, true},
        {"on a file system that fills up",
         [](const fs::path& root) {
             fs::create_directory(root / "full");
             mount_tmpfs((root / "full").string(), "size=64k");
             return root / "full" / "logs";
         },
         [](const fs::path& root, const fs::path& logs) { fill_up(root / "full", logs); }, false, true},
    };
    // Removed where it cannot be made again: every later line fails its
    // directory check, before a reply and before a time-out.
    for (const bool answered : {true, false}) {
        faults.push_back({answered ? "removed where it cannot be made again" : "gone, then a time-out",
                          [](const fs::path& root) {
                              fs::create_directory(root / "gone");
                              mount_tmpfs((root / "gone").string(), "size=1m");
                              return root / "gone" / "logs";
                          },
                          [](const fs::path& root, const fs::path& logs) {
                              fs::remove_all(logs);
                              remount_read_only((root / "gone").string());
                          },
                          false, answered});
    }
    const std::string body = "{\"status\":\"APPROVED\",\"log\":\"failing\"}";
    HandTerminal terminal;
    for (const LogFault& fault : faults) {
        SCOPED_TRACE(fault.name);
        qor_test::TempDir scratch{"qor-reliability-"};
        const fs::path logs = fault.prepare(scratch.path);
        init_ip();
        ASSERT_EQ(QOR_SetLogDirectoryPath(wide(logs.string()).c_str()), 0);

        const int timeout_ms = fault.answered ? 5000 : 1500;
        terminal.play([&](HandTerminal& t) {
            if (t.take_request().empty()) return;
            // Logging worked up to here.
            EXPECT_TRUE(has_line_ending_with(log_lines(logs), "(timeout: " + std::to_string(timeout_ms) + " ms)."));
            fault.strike(scratch.path, logs);
            if (!fault.answered) return;
            t.reply(signed_reply(body));
        });
        const Outcome outcome = transact("{\"log\":\"failing\"}", timeout_ms);
        terminal.join();
        // The terminal's outcome: its reply, or a time-out (code 0, empty text).
        EXPECT_EQ(outcome.reply, fault.answered ? body : "");
        EXPECT_EQ(outcome.code, 0);
        EXPECT_EQ(outcome.message, "");
        EXPECT_LT(outcome.wait_ms, 3000);
        if (fault.answered) {
            EXPECT_EQ(has_line_ending_with(log_lines(logs), "Received data: " + signed_reply(body)),
                      fault.later_lines_kept);
        }

        QOR_ReleaseIpConnection();
        for (const char* mounted : {"ro", "full", "gone"}) {
            if (fs::exists(scratch.path / mounted)) unmount((scratch.path / mounted).string());
        }
    }
}

// A directory the library cannot write into is refused when it is set
// (found then, not by lines lost later); the directory set before stays.
TEST_F(LogFaults, ADirectoryThatCannotBeWrittenIntoIsRefusedWhenSet) {
    QOR_SKIP_WITHOUT_PRIVATE_MOUNTS();
    qor_test::TempDir scratch{"qor-reliability-"};
    fs::create_directory(scratch.path / "good");
    fs::create_directory(scratch.path / "ro");
    mount_tmpfs((scratch.path / "ro").string(), "size=64k");
    fs::create_directory(scratch.path / "ro" / "logs");
    remount_read_only((scratch.path / "ro").string());
    init_ip();
    ASSERT_EQ(QOR_SetLogDirectoryPath(wide((scratch.path / "good").string()).c_str()), 0);

    EXPECT_EQ(QOR_SetLogDirectoryPath(wide((scratch.path / "ro" / "logs").string()).c_str()), -1);
    EXPECT_EQ(QOR_GetErrorCode(), QOR_LOG_DIRECTORY_ERROR);
    EXPECT_EQ(narrow(QOR_GetErrorMessage()), "Invalid log directory path");
    EXPECT_EQ(QOR_CancelWaitingPosTerminal(), 0);  // logs its lines
    EXPECT_TRUE(has_line_ending_with(log_lines(scratch.path / "good"), "Cancel waiting POS terminal..."));
    QOR_ReleaseIpConnection();
    unmount((scratch.path / "ro").string());
}

}  // namespace
}  // namespace reliability
