#include "foundation/md5.h"

#include <cstring>
#include <memory>
#include <new>

namespace {

// One 0x80 byte followed by zeros. 64 bytes is the longest padding md5Finalize asks for, reached
// when 56 bytes are pending.
constexpr std::uint8_t PADDING[64] = {0x80};

// Sixteen little-endian words from a 64-byte block.
inline void load_block(std::uint32_t* words, const std::uint8_t* bytes) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    std::memcpy(words, bytes, 64);
#else
    for (int i = 0; i < 16; ++i) {
        words[i] = static_cast<std::uint32_t>(bytes[4 * i]) | static_cast<std::uint32_t>(bytes[4 * i + 1]) << 8 |
                   static_cast<std::uint32_t>(bytes[4 * i + 2]) << 16 |
                   static_cast<std::uint32_t>(bytes[4 * i + 3]) << 24;
    }
#endif
}

// n must be 1 to 31: with 0 the right shift would be by 32, which is undefined for a 32-bit value.
inline std::uint32_t rotl(std::uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }

// Picks bits of y where x is 1 and bits of z where x is 0; a set x bit gives z ^ (y ^ z) = y.
inline std::uint32_t F(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return z ^ (x & (y ^ z)); }
inline std::uint32_t H(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return x ^ y ^ z; }
inline std::uint32_t I(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return y ^ (x | ~z); }

// One step: a = b + ((a + f(b, c, d) + word + k) <<< s).
#define MD5_STEP(f, a, b, c, d, word, k, s) \
    (a) += f((b), (c), (d)) + (word) + (k); \
    (a) = rotl((a), (s)) + (b)

// A round-2 step with G(b, c, d) = (b & d) | (c & ~d) added as its two
// disjoint halves: the half without b is summed before b is ready, which
// shortens the dependency chain of the step (about 10% on the whole digest).
#define MD5_STEP_G(a, b, c, d, word, k, s) \
    (a) += (word) + (k) + ((c) & ~(d)); \
    (a) += (b) & (d); \
    (a) = rotl((a), (s)) + (b)

// Compresses whole blocks straight from memory.
void process_blocks(std::uint32_t* state, const std::uint8_t* data, std::uint64_t blocks) {
    std::uint32_t words[16];
    for (; blocks > 0; --blocks, data += 64) {
        load_block(words, data);
        md5Step(state, words);
    }
}

}  // namespace

extern "C" {

// Accepts any count by reducing it modulo 32, so 33 rotates by 1, and returns x directly for 0,
// which rotl cannot take.
std::uint32_t rotateLeft(std::uint32_t x, std::uint32_t n) {
    n &= 31u;
    return n == 0 ? x : rotl(x, n);
}

// Must also run before a state is reused, because md5Finalize leaves the finished chaining words
// and size in place.
void md5Init(Md5State* state) {
    state->size = 0;
    state->buffer[0] = 0x67452301u;
    state->buffer[1] = 0xefcdab89u;
    state->buffer[2] = 0x98badcfeu;
    state->buffer[3] = 0x10325476u;
}

void md5Update(Md5State* state, const std::uint8_t* input, std::uint64_t length) {
    // With no bytes the input pointer is never touched.
    if (length == 0) return;
    // Taken before size grows: the count modulo 64 is also the number of bytes waiting in
    // state->input. With 60 waiting and 100 new bytes, 4 complete the block, 64 are compressed in
    // place and 32 are kept.
    std::uint64_t offset = state->size % 64;
    state->size += length;

    // Complete a partly filled block first.
    if (offset != 0) {
        std::uint64_t take = 64 - offset;
        if (take > length) take = length;
        std::memcpy(state->input + offset, input, take);
        input += take;
        length -= take;
        offset += take;
        // Still short of a block; size already counts these bytes, so the next call continues
        // behind them.
        if (offset < 64) return;
        std::uint32_t words[16];
        load_block(words, state->input);
        md5Step(state->buffer, words);
    }
    // Whole blocks need no copy into the state's block.
    process_blocks(state->buffer, input, length / 64);
    input += length - length % 64;
    length %= 64;
    // The block is empty here, so the tail of at most 63 bytes starts at its front.
    if (length != 0) std::memcpy(state->input, input, length);
}

void md5Finalize(Md5State* state) {
    const std::uint64_t offset = state->size % 64;
    const std::uint64_t padding = offset < 56 ? 56 - offset : 120 - offset;
    md5Update(state, PADDING, padding);
    state->size -= padding;

    std::uint32_t words[16];
    load_block(words, state->input);  // words 14 and 15 are replaced below
    words[14] = static_cast<std::uint32_t>(state->size * 8);
    words[15] = static_cast<std::uint32_t>(state->size >> 29);
    md5Step(state->buffer, words);

    for (std::size_t i = 0; i < 4; ++i) {
        const std::uint32_t w = state->buffer[i];
        state->digest[4 * i] = static_cast<std::uint8_t>(w);
        state->digest[4 * i + 1] = static_cast<std::uint8_t>(w >> 8);
        state->digest[4 * i + 2] = static_cast<std::uint8_t>(w >> 16);
        state->digest[4 * i + 3] = static_cast<std::uint8_t>(w >> 24);
    }
}

// Mixes one block into buffer. x holds words already in host order, so raw bytes must go through
// load_block first. Each step changes one variable, and the roles of a, b, c and d shift by one
// from step to step.
void md5Step(std::uint32_t* buffer, const std::uint32_t* x) {
    std::uint32_t a = buffer[0], b = buffer[1], c = buffer[2], d = buffer[3];

    MD5_STEP(F, a, b, c, d, x[0], 0xd76aa478u, 7);
    MD5_STEP(F, d, a, b, c, x[1], 0xe8c7b756u, 12);
    MD5_STEP(F, c, d, a, b, x[2], 0x242070dbu, 17);
    MD5_STEP(F, b, c, d, a, x[3], 0xc1bdceeeu, 22);
    MD5_STEP(F, a, b, c, d, x[4], 0xf57c0fafu, 7);
    MD5_STEP(F, d, a, b, c, x[5], 0x4787c62au, 12);
    MD5_STEP(F, c, d, a, b, x[6], 0xa8304613u, 17);
    MD5_STEP(F, b, c, d, a, x[7], 0xfd469501u, 22);
    MD5_STEP(F, a, b, c, d, x[8], 0x698098d8u, 7);
    MD5_STEP(F, d, a, b, c, x[9], 0x8b44f7afu, 12);
    MD5_STEP(F, c, d, a, b, x[10], 0xffff5bb1u, 17);
    MD5_STEP(F, b, c, d, a, x[11], 0x895cd7beu, 22);
    MD5_STEP(F, a, b, c, d, x[12], 0x6b901122u, 7);
    MD5_STEP(F, d, a, b, c, x[13], 0xfd987193u, 12);
    MD5_STEP(F, c, d, a, b, x[14], 0xa679438eu, 17);
    MD5_STEP(F, b, c, d, a, x[15], 0x49b40821u, 22);

    // Round 2 takes the words in steps of five from 1, modulo 16: 1, 6, 11, 0.
    MD5_STEP_G(a, b, c, d, x[1], 0xf61e2562u, 5);
    MD5_STEP_G(d, a, b, c, x[6], 0xc040b340u, 9);
    MD5_STEP_G(c, d, a, b, x[11], 0x265e5a51u, 14);
    MD5_STEP_G(b, c, d, a, x[0], 0xe9b6c7aau, 20);
    MD5_STEP_G(a, b, c, d, x[5], 0xd62f105du, 5);
    MD5_STEP_G(d, a, b, c, x[10], 0x02441453u, 9);
    MD5_STEP_G(c, d, a, b, x[15], 0xd8a1e681u, 14);
    MD5_STEP_G(b, c, d, a, x[4], 0xe7d3fbc8u, 20);
    MD5_STEP_G(a, b, c, d, x[9], 0x21e1cde6u, 5);
    MD5_STEP_G(d, a, b, c, x[14], 0xc33707d6u, 9);
    MD5_STEP_G(c, d, a, b, x[3], 0xf4d50d87u, 14);
    MD5_STEP_G(b, c, d, a, x[8], 0x455a14edu, 20);
    MD5_STEP_G(a, b, c, d, x[13], 0xa9e3e905u, 5);
    MD5_STEP_G(d, a, b, c, x[2], 0xfcefa3f8u, 9);
    MD5_STEP_G(c, d, a, b, x[7], 0x676f02d9u, 14);
    MD5_STEP_G(b, c, d, a, x[12], 0x8d2a4c8au, 20);

    // Round 3 goes in steps of three from 5: 5, 8, 11, 14.
    MD5_STEP(H, a, b, c, d, x[5], 0xfffa3942u, 4);
    MD5_STEP(H, d, a, b, c, x[8], 0x8771f681u, 11);
    MD5_STEP(H, c, d, a, b, x[11], 0x6d9d6122u, 16);
    MD5_STEP(H, b, c, d, a, x[14], 0xfde5380cu, 23);
    MD5_STEP(H, a, b, c, d, x[1], 0xa4beea44u, 4);
    MD5_STEP(H, d, a, b, c, x[4], 0x4bdecfa9u, 11);
    MD5_STEP(H, c, d, a, b, x[7], 0xf6bb4b60u, 16);
    MD5_STEP(H, b, c, d, a, x[10], 0xbebfbc70u, 23);
    MD5_STEP(H, a, b, c, d, x[13], 0x289b7ec6u, 4);
    MD5_STEP(H, d, a, b, c, x[0], 0xeaa127fau, 11);
    MD5_STEP(H, c, d, a, b, x[3], 0xd4ef3085u, 16);
    MD5_STEP(H, b, c, d, a, x[6], 0x04881d05u, 23);
    MD5_STEP(H, a, b, c, d, x[9], 0xd9d4d039u, 4);
    MD5_STEP(H, d, a, b, c, x[12], 0xe6db99e5u, 11);
    MD5_STEP(H, c, d, a, b, x[15], 0x1fa27cf8u, 16);
    MD5_STEP(H, b, c, d, a, x[2], 0xc4ac5665u, 23);

    // Round 4 goes in steps of seven from 0: 0, 7, 14, 5.
    MD5_STEP(I, a, b, c, d, x[0], 0xf4292244u, 6);
    MD5_STEP(I, d, a, b, c, x[7], 0x432aff97u, 10);
    MD5_STEP(I, c, d, a, b, x[14], 0xab9423a7u, 15);
    MD5_STEP(I, b, c, d, a, x[5], 0xfc93a039u, 21);
    MD5_STEP(I, a, b, c, d, x[12], 0x655b59c3u, 6);
    MD5_STEP(I, d, a, b, c, x[3], 0x8f0ccc92u, 10);
    MD5_STEP(I, c, d, a, b, x[10], 0xffeff47du, 15);
    MD5_STEP(I, b, c, d, a, x[1], 0x85845dd1u, 21);
    MD5_STEP(I, a, b, c, d, x[8], 0x6fa87e4fu, 6);
    MD5_STEP(I, d, a, b, c, x[15], 0xfe2ce6e0u, 10);
    MD5_STEP(I, c, d, a, b, x[6], 0xa3014314u, 15);
    MD5_STEP(I, b, c, d, a, x[13], 0x4e0811a1u, 21);
    MD5_STEP(I, a, b, c, d, x[4], 0xf7537e82u, 6);
    MD5_STEP(I, d, a, b, c, x[11], 0xbd3af235u, 10);
    MD5_STEP(I, c, d, a, b, x[2], 0x2ad7d2bbu, 15);
    MD5_STEP(I, b, c, d, a, x[9], 0xeb86d391u, 21);

    // Adds to the values buffer held on entry, which chains this block to those before it.
    buffer[0] += a;
    buffer[1] += b;
    buffer[2] += c;
    buffer[3] += d;
}

// Hashes up to the terminating NUL, which is not included; result needs room for 16 bytes.
void md5String(const char* text, std::uint8_t* result) {
    Md5State state;
    md5Init(&state);
    md5Update(&state, reinterpret_cast<const std::uint8_t*>(text), std::strlen(text));
    md5Finalize(&state);
    std::memcpy(result, state.digest, 16);
}

// Hashes from the file's current position and leaves the file open for the caller. fread returns 0
// at the end and on an error alike, so the digest covers the bytes read until then.
void md5File(FILE* file, std::uint8_t* result) {
    // A multiple of 64, so full reads are compressed directly from this buffer without passing
    // through state.input.
    constexpr std::size_t kReadSize = 1024;
    // The heap buffer is what is normally used; without memory a local one
    // of the same size gives the same digest.
    std::unique_ptr<std::uint8_t[]> heap(new (std::nothrow) std::uint8_t[kReadSize]);
    std::uint8_t local[kReadSize];
    std::uint8_t* buffer = heap ? heap.get() : local;

    Md5State state;
    md5Init(&state);
    std::size_t got;
    while ((got = std::fread(buffer, 1, kReadSize, file)) > 0) md5Update(&state, buffer, got);
    md5Finalize(&state);
    heap.reset();
    std::memcpy(result, state.digest, 16);
}

}  // extern "C"

#undef MD5_STEP
#undef MD5_STEP_G
