#pragma once
// MD5 message digest (RFC 1321).

#include <cstdint>
#include <cstdio>

extern "C" {

typedef struct Md5State {
    std::uint64_t size;       // message bytes fed in so far
    std::uint32_t buffer[4];  // chaining variables A, B, C, D
    std::uint8_t input[64];   // the current block, filled so far
    std::uint8_t digest[16];  // the result, after md5Finalize
} Md5State;

void md5Init(Md5State* state);
void md5Update(Md5State* state, const std::uint8_t* input, std::uint64_t length);
void md5Finalize(Md5State* state);
void md5Step(std::uint32_t* buffer, const std::uint32_t* input);
void md5String(const char* text, std::uint8_t* result);
void md5File(FILE* file, std::uint8_t* result);
std::uint32_t rotateLeft(std::uint32_t x, std::uint32_t n);
}
