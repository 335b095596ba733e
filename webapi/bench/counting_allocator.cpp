/*
 * Each replacement raises one of two counters and passes the work to the __libc_ functions, so a
 * block from any of them can go back through any delete or free. The operator new forms call
 * __libc_malloc or __libc_memalign directly, not the malloc defined below, which keeps one new
 * from counting as a malloc too. Releases aren't counted. Subtracting two readings of Count gives
 * the calls made between them.
 */
#include "counting_allocator.h"

#include <cerrno>
#include <cstddef>
#include <new>

#include <atomic>

// The C library's own allocator, under the names it also exports for programs that replace
// malloc.
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* memory, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* memory);
}

namespace {

// Constant-initialized, so allocations made by static constructors are counted correctly. Relaxed
// increments suffice, as the totals order no other memory.
std::atomic<unsigned long> news{0};
std::atomic<unsigned long> mallocs{0};

// Zero bytes become one because operator new must return a non-null pointer even then. A failed
// attempt is counted as well.
void* CountedNew(size_t size) {
    news.fetch_add(1, std::memory_order_relaxed);
    if (void* memory = __libc_malloc(size == 0 ? 1 : size)) {
        return memory;
    }
    throw std::bad_alloc();
}

void* CountedMalloc(void* memory) {
    mallocs.fetch_add(1, std::memory_order_relaxed);
    return memory;
}

// n & (n - 1) clears the lowest set bit: 8 & 7 gives 0, 12 & 11 leaves 8. Zero would pass, so it
// is excluded first.
bool IsPowerOfTwo(size_t n) {
    return n != 0 && (n & (n - 1)) == 0;
}

}  // namespace

namespace counting {

// The two loads are separate, so another thread's calls may fall between them.
Allocations Count() {
    return Allocations{news.load(), mallocs.load()};
}

}  // namespace counting

void* operator new(size_t size) {
    return CountedNew(size);
}
void* operator new[](size_t size) {
    return CountedNew(size);
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    news.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size == 0 ? 1 : size);
}
void* operator new[](size_t size, const std::nothrow_t& nothrow) noexcept {
    return operator new(size, nothrow);
}
void* operator new(size_t size, std::align_val_t alignment) {
    news.fetch_add(1, std::memory_order_relaxed);
    if (void* memory = __libc_memalign(static_cast<size_t>(alignment), size == 0 ? 1 : size)) {
        return memory;
    }
    throw std::bad_alloc();
}
void* operator new[](size_t size, std::align_val_t alignment) {
    return operator new(size, alignment);
}
void operator delete(void* memory, std::align_val_t) noexcept {
    __libc_free(memory);
}
void operator delete[](void* memory, std::align_val_t) noexcept {
    __libc_free(memory);
}
void operator delete(void* memory) noexcept {
    __libc_free(memory);
}
void operator delete[](void* memory) noexcept {
    __libc_free(memory);
}
void operator delete(void* memory, size_t) noexcept {
    __libc_free(memory);
}
void operator delete[](void* memory, size_t) noexcept {
    __libc_free(memory);
}

extern "C" {

void* malloc(size_t size) noexcept {
    return CountedMalloc(__libc_malloc(size));
}
void* calloc(size_t count, size_t size) noexcept {
    return CountedMalloc(__libc_calloc(count, size));
}
void* realloc(void* memory, size_t size) noexcept {
    // Counts once per call, even when the block is resized in place.
    return CountedMalloc(__libc_realloc(memory, size));
}
void* memalign(size_t alignment, size_t size) noexcept {
    return CountedMalloc(__libc_memalign(alignment, size));
}
void* aligned_alloc(size_t alignment, size_t size) noexcept {
    return CountedMalloc(__libc_memalign(alignment, size));
}
int posix_memalign(void** memory, size_t alignment, size_t size) noexcept {
    // With 8-byte pointers, 4 is a power of two but fails the second test; nothing is then counted
    // or written.
    if (!IsPowerOfTwo(alignment) || alignment % sizeof(void*) != 0) {
        return EINVAL;
    }
    *memory = CountedMalloc(__libc_memalign(alignment, size));
    return *memory != nullptr || size == 0 ? 0 : ENOMEM;
}
void free(void* memory) noexcept {
    __libc_free(memory);
}

}  // extern "C"
