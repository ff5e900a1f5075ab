// The library loaded the way a host loads it (dlopen, then dlsym), in a
// process that holds no other copy of its code.

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cwchar>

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

TEST(LoadedLibrary, ResolvesNoInternalName) {
    void* library = open_library();
    ASSERT_NE(library, nullptr);
    // C helpers and C++ internals stay inside.
    for (const char* name : {"md5String", "md5Init", "_ZN3qor21PosIpAddressConnector7releaseEv",
                             "_ZN3qor15PosUsbConnector7releaseEv"}) {
        EXPECT_EQ(dlsym(library, name), nullptr) << name;
    }
}

}  // namespace
