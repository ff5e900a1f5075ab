// The shared library shows a host its C interface and nothing else: no
// internal function, no inline or template instantiation, no C helper.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

// Both the library's symbol table and the public header are compared with this set, so a new or
// removed export has to change all three together.
const std::set<std::string> kExports = {
    "QOR_GetErrorCode",
    "QOR_GetErrorMessage",
    "QOR_GetVersion",
    "QOR_InitUsbConnection",
    "QOR_ReleaseUsbConnection",
    "QOR_SendDataByUsb",
    "QOR_WaitForResponse",
    "QOR_CancelWaitingPosTerminal",
    "QOR_UpdateKey",
    "QOR_InitIpConnection",
    "QOR_ReleaseIpConnection",
    "QOR_UpdateIpAddress",
    "QOR_SendDataByIp",
    "QOR_SetLogDirectoryPath",
    "QOR_RemoveLogDirectoryPath",
    "QOR_SetReplyReference",
    "QOR_TakeLateReply",
    "QOR_GetLastOutcome",
};
const char* const kVersionNode = "QOR_POS_SDK_CORE_1";

// Runs the command through the shell and returns what it printed. A failed popen gives "", and a
// non-zero exit fails the test but still returns the text. The output is read to its end before
// pclose, so the command can finish writing.
std::string output_of(const std::string& command) {
    std::string text;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return text;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) text.append(buffer, n);
    EXPECT_EQ(pclose(pipe), 0) << command;
    return text;
}

TEST(SharedLibraryExports, DefinesExactlyTheQorFunctions) {
    const std::string listing = output_of(std::string(QOR_NM) + " -D --defined-only " + QOR_TEST_LIBRARY);
    ASSERT_FALSE(listing.empty());
    std::set<std::string> functions;
    std::istringstream lines(listing);
    std::string address, type, symbol;
    // Each line is read as three columns. Undefined symbols have no address and would shift the
    // columns, which is why the command asks for defined ones only.
    while (lines >> address >> type >> symbol) {
        // The version script's node is listed as an absolute symbol of its own.
        if (type == "A" && symbol == kVersionNode) continue;
        EXPECT_EQ(type, "T") << symbol << " is exported but is no function";
        // "QOR_GetVersion@@QOR_POS_SDK_CORE_1" splits at 14 into the name and
        // "@@QOR_POS_SDK_CORE_1".
        const auto at = symbol.find('@');
        const std::string name = symbol.substr(0, at);
        // Without an "@" the suffix is taken from the symbol's end and is empty, so the comparison
        // fails; substr(npos) would throw instead.
        EXPECT_EQ(symbol.substr(at == std::string::npos ? symbol.size() : at), std::string("@@") + kVersionNode)
            << name << " lacks the library's symbol version";
        EXPECT_TRUE(functions.insert(name).second) << name << " listed twice";
    }
    EXPECT_EQ(functions, kExports);
}

TEST(SharedLibraryExports, HasItsSoname) {
    const std::string headers = output_of(std::string(QOR_OBJDUMP) + " -p " + QOR_TEST_LIBRARY);
    // The closing \n rejects a longer name such as one ending in ".so.1.2".
    EXPECT_TRUE(std::regex_search(headers, std::regex(R"(SONAME\s+libQOR_POS_SDK_CORE\.so\.1\n)"))) << headers;
}

TEST(SharedLibraryExports, PublicHeaderDeclaresTheSameFunctions) {
    std::ifstream file(QOR_PUBLIC_HEADER);
    ASSERT_TRUE(file);
    std::stringstream text;
    text << file.rdbuf();
    const std::string header = text.str();
    std::set<std::string> declared;
    // [^;(]* keeps a match within one declaration, up to its first parenthesis; group 1 is the
    // function's name.
    const std::regex declaration(R"(QOR_API[^;(]*\b(QOR_\w+)\s*\()");
    for (auto it = std::sregex_iterator(header.begin(), header.end(), declaration); it != std::sregex_iterator(); ++it)
        declared.insert((*it)[1]);
    EXPECT_EQ(declared, kExports);
}

}  // namespace
