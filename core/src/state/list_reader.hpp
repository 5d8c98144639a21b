// Reading a whole text as one JSON array whose elements a callback reads.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "records/text_reader.hpp"

namespace tqv_core::state {

// Reads one JSON array at the reader's place: anything else is the
// invalid-type error expecting "a sequence". `element` reads each element
// from the reader; its first error ends the read.
std::expected<void, std::string> read_sequence(records::TextReader& r,
                                               const std::function<std::expected<void, std::string>(records::TextReader&)>& element);

// The whole text as such an array, with only whitespace after it.
std::expected<void, std::string> read_sequence_text(std::string_view text,
                                                    const std::function<std::expected<void, std::string>(records::TextReader&)>& element);

}  // namespace tqv_core::state
