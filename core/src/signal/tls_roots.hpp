// The public root certification authorities built into the program (Debian's
// ca-certificates bundle at build time). The operating system's store is not
// consulted at run time.
#pragma once

#include <string_view>

namespace tqv_core::signal {

std::string_view builtin_root_pem();

}  // namespace tqv_core::signal
