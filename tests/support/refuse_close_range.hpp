// A kernel before 5.11 in one process: a seccomp filter that answers
// close_range with EINVAL, as those kernels do for its close-on-exec flag.
// The filter stays for the process and everything it executes.
#pragma once

#include <sys/syscall.h>

#include <cerrno>

#include "support/refuse_syscalls.hpp"

namespace tqv_test {

// False when the kernel would not install the filter.
inline bool refuse_close_range() { return refuse_syscalls({{__NR_close_range, EINVAL}}); }

}  // namespace tqv_test
