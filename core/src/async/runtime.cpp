#include "async/runtime.hpp"

#include <algorithm>

namespace tqv_core::async {

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options)
    : io_(), work_(asio::make_work_guard(io_)), blocking_(std::max(1u, options.blocking_threads)),
      clock_(io_.get_executor()) {
  unsigned n = options.threads;
  if (n == 0) n = std::max(2u, std::thread::hardware_concurrency());
  threads_.reserve(n);
  for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
  blocking_.stop();
  blocking_.join();
  // The loop's tasks may hold strands of the blocking pool (the encoder
  // standby, a session's clipboard writes): dropped with the loop's context,
  // which outlives the pool, they would let go of them into the pool's
  // strand service already destroyed.
  io_.drop_pending();
}

}  // namespace tqv_core::async
