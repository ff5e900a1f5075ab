#include "support/resource_counters.h"

#include <dlfcn.h>
#include <malloc.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>

extern "C" {
// glibc's own entry points to the allocator; calling malloc by its usual name in the replacement
// would recurse without end.
void* __libc_malloc(std::size_t size);
void __libc_free(void* block);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}

namespace {

// Plain atomics: no allocation, no lock, safe from any thread at any time.
std::atomic<std::uint64_t> g_threads{0};
std::atomic<std::uint64_t> g_allocations{0};
std::atomic<std::uint64_t> g_bytes{0};
std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};
std::atomic<std::int64_t> g_base{0};

void raise_peak(std::int64_t live) {
    std::int64_t peak = g_peak.load(std::memory_order_relaxed);
    // A failed exchange reloads peak, so the loop ends either when live is stored or when another
    // thread has already put a value as high there.
    while (live > peak && !g_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
    }
}

void note_allocated(void* block) {
    if (block == nullptr) return;
    const auto size = static_cast<std::int64_t>(malloc_usable_size(block));
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    g_bytes.fetch_add(static_cast<std::uint64_t>(size), std::memory_order_relaxed);
    // fetch_add returns the value before the addition, so size is added again to get the level
    // this block brought the heap to.
    raise_peak(g_live.fetch_add(size, std::memory_order_relaxed) + size);
}

void note_freed(void* block) {
    if (block == nullptr) return;
    g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(block)), std::memory_order_relaxed);
}

}  // namespace

// Exported whatever the build's default visibility: the whole point is that
// every library in the process binds to these.
#define QOR_INTERPOSED __attribute__((visibility("default")))

extern "C" {

QOR_INTERPOSED void* malloc(std::size_t size) {
    void* block = __libc_malloc(size);
    note_allocated(block);
    return block;
}

QOR_INTERPOSED void free(void* block) {
    // The size must be read while the block is still allocated, hence before __libc_free.
    note_freed(block);
    __libc_free(block);
}

QOR_INTERPOSED void* calloc(std::size_t count, std::size_t size) {
    void* block = __libc_calloc(count, size);
    note_allocated(block);
    return block;
}

QOR_INTERPOSED void* realloc(void* block, std::size_t size) {
    // Taken off first, since the old block's size cannot be read once it has been moved.
    note_freed(block);
    void* moved = __libc_realloc(block, size);
    // With size 0 a null result means that the block was freed, so the subtraction stands.
    if (moved == nullptr && size != 0 && block != nullptr) {
        // The old block stays allocated.
        g_live.fetch_add(static_cast<std::int64_t>(malloc_usable_size(block)), std::memory_order_relaxed);
        return nullptr;
    }
    note_allocated(moved);
    return moved;
}

QOR_INTERPOSED void* memalign(std::size_t alignment, std::size_t size) {
    void* block = __libc_memalign(alignment, size);
    note_allocated(block);
    return block;
}

QOR_INTERPOSED void* aligned_alloc(std::size_t alignment, std::size_t size) { return memalign(alignment, size); }

QOR_INTERPOSED int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
    // The alignment must be a power of two: 24 is a multiple of 8, but 24 & 23 = 16, so it is
    // refused. Errors come back as the result, leaving *out untouched.
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
    void* block = memalign(alignment, size);
    if (block == nullptr && size != 0) return ENOMEM;
    *out = block;
    return 0;
}

QOR_INTERPOSED void* valloc(std::size_t size) { return memalign(4096, size); }

QOR_INTERPOSED int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*body)(void*),
                                  void* argument) {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const Create next = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    g_threads.fetch_add(1, std::memory_order_relaxed);
    return next(thread, attributes, body, argument);
}

}  // extern "C"

#undef QOR_INTERPOSED

namespace qor_bench {

ResourceCounts resource_counts() {
    ResourceCounts counts;
    counts.threads_started = g_threads.load();
    counts.allocations = g_allocations.load();
    counts.bytes_allocated = g_bytes.load();
    return counts;
}

ResourceCounts operator-(const ResourceCounts& later, const ResourceCounts& earlier) {
    return {later.threads_started - earlier.threads_started, later.allocations - earlier.allocations,
            later.bytes_allocated - earlier.bytes_allocated};
}

// With 1000 live bytes at the reset, a rise to 1600 and a fall to 1200, heap_peak_above_reset
// gives 600.
void reset_heap_peak() {
    const std::int64_t live = g_live.load();
    g_base.store(live);
    g_peak.store(live);
}

std::int64_t heap_peak_above_reset() { return g_peak.load() - g_base.load(); }

bool counting_works() {
    const ResourceCounts before = resource_counts();
    // Through a volatile pointer, so the compiler cannot drop the pair.
    void* (*volatile allocate)(std::size_t) = std::malloc;
    void* block = allocate(24);
    std::free(block);
    std::thread([] {}).join();
    const ResourceCounts spent = resource_counts() - before;
    // Starting a thread may allocate too, so allocations are only bounded from below.
    return spent.allocations >= 1 && spent.threads_started == 1;
}

}  // namespace qor_bench
