// One fuzz input through every reader of the records, with the invariants
// that must hold whatever the input is. Shared by the libFuzzer target and
// by the test that replays the seed corpus.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tqv_core::records::fuzz {

// An empty text when every invariant held, else what broke.
std::string check_one(const std::uint8_t* data, std::size_t size);

}  // namespace tqv_core::records::fuzz
