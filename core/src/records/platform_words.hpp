// The words by which the core names the system it runs on, in the register
// message and in the log's start line. Kept together so that a port sets
// them in one place.
#pragma once

#include <string_view>

namespace tqv_core::platform_words {

#if defined(__linux__)
inline constexpr std::string_view kOsName = "linux";
#else
#error "a port names its system here"
#endif

// The processor architecture as `uname -m` names it.
#if defined(__x86_64__)
inline constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view kArch = "aarch64";
#elif defined(__i386__)
inline constexpr std::string_view kArch = "i686";
#elif defined(__arm__)
inline constexpr std::string_view kArch = "armv7l";
#elif defined(__riscv) && __riscv_xlen == 64
inline constexpr std::string_view kArch = "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
inline constexpr std::string_view kArch = "ppc64le";
#elif defined(__s390x__)
inline constexpr std::string_view kArch = "s390x";
#else
#error "a port names its architecture here"
#endif

}  // namespace tqv_core::platform_words
