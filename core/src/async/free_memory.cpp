#include "async/free_memory.hpp"

#include <cstdlib>  // defines __GLIBC__ where it is the C library

#if defined(__GLIBC__)
#include <malloc.h>
#endif

// The sanitizers bring allocators of their own; the C library's heap then
// holds nothing of ours and is never set up by a first allocation. Its trim
// sets it up unlocked: two first trims at once crashed in it, or left the
// main arena taken twice, which aborts the second of their threads to end.
// clang says so only through __has_feature (gcc defines the macros).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TQV_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define TQV_SANITIZER_ALLOCATOR 1
#endif
#endif

namespace tqv_core::async {

void return_free_memory() noexcept {
#if defined(__GLIBC__) && !defined(TQV_SANITIZER_ALLOCATOR)
  ::malloc_trim(0);
#endif
}

void bound_heap_arenas() noexcept {
#if defined(__GLIBC__)
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return;
  ::mallopt(M_ARENA_MAX, kHeapArenas);
#endif
}

}  // namespace tqv_core::async
