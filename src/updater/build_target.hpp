// The machine this program is built for, as the update platform names it and
// as its ELF header says it: a build offers and accepts only its own kind.
#pragma once

#include <elf.h>

#include <cstdint>
#include <string_view>

namespace farlin_remote_lib::updater {

#if defined(__x86_64__)
inline constexpr std::string_view kBuildTarget = "linux-x86_64";
inline constexpr std::string_view kMachineName = "x86-64";
inline constexpr std::uint16_t kElfMachine = EM_X86_64;
#elif defined(__aarch64__) && defined(__LITTLE_ENDIAN__)
inline constexpr std::string_view kBuildTarget = "linux-aarch64";
inline constexpr std::string_view kMachineName = "aarch64";
inline constexpr std::uint16_t kElfMachine = EM_AARCH64;
#elif defined(__riscv) && __riscv_xlen == 64
inline constexpr std::string_view kBuildTarget = "linux-riscv64";
inline constexpr std::string_view kMachineName = "riscv64";
inline constexpr std::uint16_t kElfMachine = EM_RISCV;
#else
#error "the updater knows no release platform for this machine"
#endif

}  // namespace farlin_remote_lib::updater
