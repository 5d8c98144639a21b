// Text and number helpers for figures read from the machine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tqv_core::diag {

// Valid UTF-8: every byte that does not start a valid sequence becomes U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// At most `max_chars` code points of valid UTF-8 text.
std::string cut_chars(std::string text, std::size_t max_chars);

// Removes leading and trailing white space (Unicode's, on valid UTF-8).
std::string_view trim(std::string_view text);

// A file's text as a report string: valid UTF-8, trimmed.
std::string clean_text(std::string_view bytes);

// Widen to double, then round half away from zero to one decimal.
double round1(double value);

std::optional<std::uint64_t> parse_u64(std::string_view text);
std::optional<std::int64_t> parse_i64(std::string_view text);
std::optional<double> parse_double(std::string_view text);

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b);
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b);

// KEY=value lines of os-release, with the shell-style quoting it allows.
std::map<std::string, std::string> parse_os_release(std::string_view text);

}  // namespace tqv_core::diag
