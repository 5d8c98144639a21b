#pragma once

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

// Hands the heap's free pages back to the system where the allocator keeps
// them (glibc keeps what threads freed in their arenas for reuse); elsewhere
// it does nothing. It walks every arena under their locks, so it belongs on
// the blocking pool, after a large owner of memory (a session) is gone.
void return_free_memory() noexcept;

// The heap arenas a host's threads share, the main one among them.
inline constexpr int kHeapArenas = 2;

// Bounds the process's heap arenas to kHeapArenas, unless MALLOC_ARENA_MAX
// says otherwise. glibc gives threads arenas of their own, up to eight per
// core, and what a session's threads freed at the top of a thread's arena
// stays resident (the trim reaches only the main arena's top): each new
// session's threads took another arena and raised it to what the session
// had held, so a host serving sessions in a row grew until every arena had.
// Call it first in main: arenas made before it stay.
void bound_heap_arenas() noexcept;

}  // namespace tqv_core::async
