#pragma once

namespace tqv_core::async {

// Hands the heap's free pages back to the system where the allocator keeps
// them (glibc keeps what threads freed in their arenas for reuse); elsewhere
// it does nothing. It walks every arena under their locks, so it belongs on
// the blocking pool, after a large owner of memory (a session) is gone.
void return_free_memory() noexcept;

}  // namespace tqv_core::async
