// The hooks of the product: all off, and no variable is read.
#include "hooks/test_hooks.hpp"

namespace farlin_remote_lib::hooks {

bool built_in() { return false; }
std::optional<DemoConnect> demo_connect() { return std::nullopt; }
std::uint64_t demo_connect_times() { return 1; }
std::optional<std::uint64_t> demo_reopen_after() { return std::nullopt; }
bool demo_accept_all() { return false; }
std::optional<std::uint64_t> demo_end_after() { return std::nullopt; }
bool demo_retry() { return false; }
std::optional<std::uint64_t> slow_chunk_writes_ms() { return std::nullopt; }
std::optional<std::string> demo_env(const char*) { return std::nullopt; }

}  // namespace farlin_remote_lib::hooks
