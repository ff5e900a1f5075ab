// The library loaded the way a host loads it (dlopen, then dlsym), in a
// process that holds no other copy of its code.

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cwchar>
#include <string>

#include "qor_pos_sdk.h"

namespace {

void* open_library() {
    void* handle = dlopen(QOR_TEST_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(handle, nullptr) << dlerror();
    return handle;
}

TEST(LoadedLibrary, StartsWithNoErrorAndAnEmptyMessage) {
    void* library = open_library();
    ASSERT_NE(library, nullptr);
    auto get_code = reinterpret_cast<int (*)()>(dlsym(library, "QOR_GetErrorCode"));
    auto get_message = reinterpret_cast<const wchar_t* (*)()>(dlsym(library, "QOR_GetErrorMessage"));
    ASSERT_NE(get_code, nullptr);
    ASSERT_NE(get_message, nullptr);

    EXPECT_EQ(get_code(), 0);
    const wchar_t* message = get_message();
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message[0], L'\0');
    // Reading changes nothing.
    EXPECT_EQ(get_code(), 0);
    EXPECT_STREQ(get_message(), L"");
}

TEST(LoadedLibrary, TellsItsVersionAsTheProjectVersion) {
    void* library = open_library();
    ASSERT_NE(library, nullptr);
    auto get_version = reinterpret_cast<const char* (*)()>(dlsym(library, "QOR_GetVersion"));
    ASSERT_NE(get_version, nullptr);
    const char* version = get_version();
    ASSERT_NE(version, nullptr);
    EXPECT_STREQ(version, QOR_EXPECTED_VERSION);
    // The header's macros come from the same project version.
    EXPECT_STREQ(QOR_POS_SDK_VERSION_STRING, QOR_EXPECTED_VERSION);
    EXPECT_EQ(std::to_string(QOR_POS_SDK_VERSION_MAJOR) + "." + std::to_string(QOR_POS_SDK_VERSION_MINOR) + "." +
                  std::to_string(QOR_POS_SDK_VERSION_PATCH),
              QOR_EXPECTED_VERSION);
    // A static text: the same pointer every time, and no error state is touched.
    EXPECT_EQ(get_version(), version);
    auto get_code = reinterpret_cast<int (*)()>(dlsym(library, "QOR_GetErrorCode"));
    ASSERT_NE(get_code, nullptr);
    EXPECT_EQ(get_code(), 0);
}

TEST(LoadedLibrary, ResolvesNoInternalName) {
    void* library = open_library();
    ASSERT_NE(library, nullptr);
    // C helpers and C++ internals stay inside.
    for (const char* name :
         {"md5String", "md5Init", "_ZN3qor21PosIpAddressConnector7releaseEv", "_ZN3qor15PosUsbConnector7releaseEv"}) {
        EXPECT_EQ(dlsym(library, name), nullptr) << name;
    }
}

}  // namespace
