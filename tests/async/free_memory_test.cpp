#include "async/free_memory.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <thread>
#include <vector>

namespace {

[[maybe_unused]] long resident_bytes() {
  long pages = 0, resident = 0;
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return -1;
  const int read = std::fscanf(f, "%ld %ld", &pages, &resident);
  std::fclose(f);
  return read == 2 ? resident * ::sysconf(_SC_PAGESIZE) : -1;
}

// A thread fills its arena with small blocks and frees all but the last: the
// one still held keeps the arena from shrinking on its own, as a session's
// leftovers keep a worker's arena, so the freed pages stay resident until
// they are handed back (from another thread, as the blocking pool does).
TEST(ReturnFreeMemory, HandsBackWhatAnotherThreadFreedBehindABlockStillHeld) {
#if !defined(__GLIBC__) || defined(TQV_SANITIZER_ALLOCATOR)
  GTEST_SKIP() << "only glibc's own allocator keeps freed arena pages";
#else
  constexpr std::size_t kBlock = 4000;
  constexpr std::size_t kBlocks = 8192;  // about 32 MiB
  void* held = nullptr;
  std::thread worker([&] {
    std::vector<void*> blocks;
    blocks.reserve(kBlocks);
    for (std::size_t i = 0; i < kBlocks; ++i) {
      void* p = std::malloc(kBlock);
      std::memset(p, 1, kBlock);
      asm volatile("" : : "r"(p) : "memory");
      blocks.push_back(p);
    }
    held = blocks.back();
    blocks.pop_back();
    for (void* p : blocks) std::free(p);
  });
  worker.join();
  const long before = resident_bytes();
  tqv_core::async::return_free_memory();
  const long after = resident_bytes();
  std::free(held);
  ASSERT_GT(before, 0);
  EXPECT_GT(before - after, 16L << 20) << "resident before " << before << ", after " << after;
#endif
}

// Sessions that end together hand memory back from several pool threads at
// once, and those threads end later. Under a sanitizer's allocator the C
// library's own heap is never set up by a first allocation, and two first
// trims at once each took the main arena for their thread: the second of
// those threads to end aborted the process ("a->attached_threads > 0").
TEST(ReturnFreeMemory, FirstCallsFromSeveralThreadsAtOnceLeaveTheirThreadsFreeToEnd) {
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      ++ready;
      while (ready.load() < kThreads) {
      }
      tqv_core::async::return_free_memory();
    });
  }
  for (auto& t : threads) t.join();
  SUCCEED();  // the process is still here
}

}  // namespace
