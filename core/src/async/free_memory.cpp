#include "async/free_memory.hpp"

#include <cstdlib>  // defines __GLIBC__ where it is the C library

#if defined(__GLIBC__)
#include <malloc.h>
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
