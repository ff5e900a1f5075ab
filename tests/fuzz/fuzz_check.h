#pragma once
// A property that every input must keep. A broken one prints what broke and
// aborts, which libFuzzer reports as a crash together with the input.

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition, ...) \
    do { \
        if (!(condition)) { \
            std::fprintf(stderr, "property broken at %s:%d: %s\n", __FILE__, __LINE__, #condition); \
            std::fprintf(stderr, "  " __VA_ARGS__); \
            std::fprintf(stderr, "\n"); \
            std::abort(); \
        } \
    } while (0)
