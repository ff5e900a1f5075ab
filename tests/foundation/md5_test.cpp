// MD5 against the RFC 1321 test suite and digests from an independent tool.

#include "foundation/md5.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

// The same digests are reached by three routes and compared as lower-case hex: md5String on a C
// string, md5Init, md5Update and md5Finalize on freely cut chunks, and md5File on a temporary
// stream. Agreement between the routes shows that neither chunk borders nor stream reads affect
// the result. A thread-local flag, read by a replaced nothrow array allocation, lets the last test
// take away md5File's read buffer. That flag must be set just around the call under test.
std::string hex(const std::uint8_t* digest) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 16; ++i) {
        // The high half of the byte comes first, so 0xD4 is written as "d4".
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 0x0F];
    }
    return out;
}

std::string digest_of_string(const std::string& text) {
    std::uint8_t out[16];
    // md5String gets no length and stops at the first NUL, so inputs that contain NULs have to go
    // through digest_in_chunks.
    md5String(text.c_str(), out);
    return hex(out);
}

// Init/Update/Finalize with the input cut into the given chunk sizes (cycled).
std::string digest_in_chunks(const std::string& data, const std::vector<std::size_t>& chunks) {
    Md5State state;
    md5Init(&state);
    std::size_t pos = 0;
    // Empty data makes no update at all. A list holding nothing but zeros would never advance pos,
    // so at least one size must be positive.
    for (std::size_t i = 0; pos < data.size(); ++i) {
        std::size_t n = chunks.empty() ? data.size() : chunks[i % chunks.size()];
        // The last chunk is cut to what is left. With 1000 bytes and the sizes 3, 61, 64, 1, 128,
        // 17, three full rounds take 822 bytes, and the fourth ends with 49 bytes where 128 were
        // asked for.
        if (n > data.size() - pos) n = data.size() - pos;
        md5Update(&state, reinterpret_cast<const std::uint8_t*>(data.data()) + pos, n);
        pos += n;
    }
    md5Finalize(&state);
    return hex(state.digest);
}

struct Known {
    std::string input;
    const char* digest;
};

// Padding adds at least one byte and an 8-byte length. 55 bytes therefore just fill a 64-byte
// block (55 + 1 + 8), while 56 already need a second one.
std::vector<Known> known_digests() {
    return {
        // RFC 1321, appendix A.5
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        // The edges of one and two padded blocks
        {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
        {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
        {std::string(63, 'a'), "b06521f39153d618550606be297466d5"},
        {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
        {std::string(65, 'a'), "c743a45e0d2e6a95cb859adae0248435"},
        {std::string(128, 'a'), "e510683b3f5ffe4093d021808bc6ff70"},
        {std::string(1000, 'a'), "cabe45dcc9ae5b66ba86600cca6b8ba8"},
    };
}

TEST(Md5, KnownDigestsThroughStringAndThroughUpdate) {
    for (const Known& k : known_digests()) {
        SCOPED_TRACE("length " + std::to_string(k.input.size()));
        EXPECT_EQ(digest_of_string(k.input), k.digest);
        EXPECT_EQ(digest_in_chunks(k.input, {}), k.digest);
    }
}

TEST(Md5, AnySplitOfTheInputGivesTheSameDigest) {
    // 1000 bytes holding every kind of byte, NULs included.
    std::string data;
    // i * 131 alone would repeat every 256 bytes; the second term shifts each following stretch by
    // 224, so swapped or repeated blocks change the digest.
    for (int i = 0; i < 1000; ++i) data += static_cast<char>((i * 131 + 7 * (i >> 3)) & 0xFF);
    ASSERT_NE(data.find('\0'), std::string::npos);
    const char* expected = "209a0b441b6de4e3805dfa9adfe4e699";

    // The sizes reach different fill levels of the 64-byte block: 3 + 61 completes one exactly,
    // and 1 followed by 128 starts a long update inside a partly filled one.
    const std::vector<std::vector<std::size_t>> splits = {
        {},                                                         // one call
        {1},                                                        // byte by byte
        {0, 7},                                                     // empty updates in between change nothing
        {63},     {64}, {65}, {3, 61, 64, 1, 128, 17}, {55, 1, 8},  // ends a block exactly after a partial fill
        {999, 1},
    };
    for (const auto& split : splits) {
        std::string name;
        for (std::size_t n : split) name += std::to_string(n) + " ";
        SCOPED_TRACE("chunks: " + name);
        EXPECT_EQ(digest_in_chunks(data, split), expected);
    }
}

TEST(Md5, UpdateWithNoBytesChangesNothing) {
    Md5State a, b;
    md5Init(&a);
    md5Init(&b);
    const std::uint8_t bytes[] = {'x', 'y', 'z'};
    md5Update(&a, bytes, 3);
    md5Update(&b, bytes, 3);
    md5Update(&b, bytes, 0);
    // With a length of zero the pointer may be null.
    md5Update(&b, nullptr, 0);
    EXPECT_EQ(a.size, b.size);
    EXPECT_EQ(0, std::memcmp(a.buffer, b.buffer, sizeof a.buffer));
    md5Finalize(&a);
    md5Finalize(&b);
    EXPECT_EQ(hex(a.digest), hex(b.digest));
}

TEST(Md5, RotateLeft) {
    // The top bit must come back in at the bottom: 0x80000001 shifted left gives 2, and the
    // returning bit makes it 3.
    EXPECT_EQ(rotateLeft(0x80000001u, 1), 0x00000003u);
    EXPECT_EQ(rotateLeft(0x12345678u, 8), 0x34567812u);
    EXPECT_EQ(rotateLeft(0x12345678u, 0), 0x12345678u);
    // Counts of 0 and 32 both leave the value as it is, although a plain shift of a 32-bit value
    // by 32 is undefined in C++.
    EXPECT_EQ(rotateLeft(0x12345678u, 32), 0x12345678u);
}

// A real temporary file holding the given bytes, positioned at its start.
struct TempStream {
    FILE* file = std::tmpfile();
    explicit TempStream(const std::string& bytes) {
        std::fwrite(bytes.data(), 1, bytes.size(), file);
        // Besides moving to the start, a repositioning call is required between writing to a
        // stream and reading from it.
        std::rewind(file);
    }
    // Closing a stream from tmpfile also deletes its file.
    ~TempStream() { std::fclose(file); }
};

std::string file_digest(FILE* file) {
    std::uint8_t out[16];
    md5File(file, out);
    return hex(out);
}

std::string long_text() {
    std::string text;
    // Steps of 7 visit all 26 letters before repeating. The text holds no NUL, so md5String can
    // read all of it too.
    for (int i = 0; i < 3000; ++i) text += static_cast<char>('A' + (i * 7) % 26);
    return text;
}

TEST(Md5File, StreamLongerThanOneReadMatchesString) {
    const std::string text = long_text();
    TempStream stream(text);
    ASSERT_NE(stream.file, nullptr);
    EXPECT_EQ(file_digest(stream.file), "1626d9177844d3105306ffdc07576bb6");
    EXPECT_EQ(digest_of_string(text), "1626d9177844d3105306ffdc07576bb6");
    // The stream is left open at its end: a second digest covers no bytes.
    EXPECT_EQ(file_digest(stream.file), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(Md5File, EmptyStreamAndCurrentPosition) {
    TempStream empty("");
    EXPECT_EQ(file_digest(empty.file), "d41d8cd98f00b204e9800998ecf8427e");

    TempStream partial("xxxabc");
    // Reading starts at the current position, so skipping "xxx" must give the digest of "abc".
    std::fseek(partial.file, 3, SEEK_SET);
    EXPECT_EQ(file_digest(partial.file), "900150983cd24fb0d6963f7d28e17f72");
}

// Makes the nothrow array allocation fail while set, to reach md5File's
// fallback buffer. Otherwise it forwards to the ordinary allocation.
thread_local bool g_fail_nothrow_arrays = false;

}  // namespace

// A replacement for the global operator cannot sit in a namespace, which is why the unnamed one is
// closed before it and opened again after. It serves the whole test program, but the flag affects
// just the thread that sets it.
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    if (g_fail_nothrow_arrays) return nullptr;
    // The throwing form does the real allocation. Its exception must be caught here, because
    // leaving a noexcept function with one ends the program.
    try {
        return ::operator new[](size);
    } catch (...) {
        return nullptr;
    }
}

namespace {

TEST(Md5File, WithoutMemoryForTheReadBufferTheDigestStaysCorrect) {
    const std::string text = long_text();
    TempStream stream(text);
    // The text and the stream are built before the flag is set, and the comparison follows its
    // reset, so the failure is confined to the digest call. The string made by file_digest uses
    // the throwing allocation and is not affected.
    g_fail_nothrow_arrays = true;
    const std::string digest = file_digest(stream.file);
    g_fail_nothrow_arrays = false;
    EXPECT_EQ(digest, "1626d9177844d3105306ffdc07576bb6");
}

}  // namespace
