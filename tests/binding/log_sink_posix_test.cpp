// What the log files are on Unix: their modes under the umask, and a
// symbolic link in place of the hour's file.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ctime>

#include "binding_fixture.h"
#include "foundation/qor_pos_sdk_util.h"

namespace binding_test {
namespace {

using LogSinkTest = BindingTest;

fs::perms mode_of(const fs::path& path) { return fs::symlink_status(path).permissions() & fs::perms::mask; }

// Restores the process's umask when it goes.
class UmaskScope {
public:
    explicit UmaskScope(mode_t mask) : previous(::umask(mask)) {}
    ~UmaskScope() { ::umask(previous); }
    UmaskScope(const UmaskScope&) = delete;
    UmaskScope& operator=(const UmaskScope&) = delete;

private:
    mode_t previous;
};

// They hold every signed frame: directories 0750 and files 0640, further
// limited by the umask, never widened to what the umask alone allows.
TEST_F(LogSinkTest, DirectoriesAndFilesAreMadeForOwnerAndGroupOnly) {
    struct ModeCase {
        mode_t umask;
        fs::perms directory;
        fs::perms file;
    };
    using P = fs::perms;
    const P owner_rwx = P::owner_all;
    const P owner_rw = P::owner_read | P::owner_write;
    const std::vector<ModeCase> cases = {
        {0000, owner_rwx | P::group_read | P::group_exec, owner_rw | P::group_read},
        {0022, owner_rwx | P::group_read | P::group_exec, owner_rw | P::group_read},
        {0077, owner_rwx, owner_rw},
    };
    ASSERT_EQ(QOR_InitIpConnection(L"127.0.0.1", L"key"), 0);
    for (const ModeCase& c : cases) {
        SCOPED_TRACE("umask " + std::to_string(c.umask));
        const std::string name = "mask-" + std::to_string(c.umask);
        {
            UmaskScope mask(c.umask);
            ASSERT_EQ(QOR_SetLogDirectoryPath(path_in_scratch(name + "/logs").c_str()), 0);
            log_through_the_exports();
        }
        EXPECT_EQ(mode_of(scratch / name), c.directory);
        EXPECT_EQ(mode_of(scratch / name / "logs"), c.directory);
        std::size_t files = 0;
        for (const auto& entry : fs::directory_iterator(scratch / name / "logs")) {
            EXPECT_EQ(mode_of(entry.path()), c.file) << entry.path();
            ++files;
        }
        EXPECT_GE(files, 1u);
    }
}

// A symbolic link planted where the hour's file goes is not followed: the
// line is lost, and the file it points to stays as it was.
TEST_F(LogSinkTest, ASymlinkInPlaceOfTheFileIsNotFollowed) {
    ASSERT_EQ(QOR_InitIpConnection(L"127.0.0.1", L"key"), 0);
    ASSERT_EQ(QOR_SetLogDirectoryPath(path_in_scratch("logs").c_str()), 0);
    std::ofstream(scratch / "elsewhere") << "kept\n";
    // This hour's and the next hour's name, in case the hour turns meanwhile.
    const std::time_t now = std::time(nullptr);
    for (const std::time_t when : {now, now + 3600}) {
        fs::create_symlink(scratch / "elsewhere", scratch / "logs" / qor_pos_sdk_util::log_file_name_at(when));
    }
    log_through_the_exports();
    EXPECT_EQ(read_file(scratch / "elsewhere"), "kept\n");
    for (const auto& entry : fs::directory_iterator(scratch / "logs")) {
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(entry.path()))) << entry.path();
    }
}

}  // namespace
}  // namespace binding_test
