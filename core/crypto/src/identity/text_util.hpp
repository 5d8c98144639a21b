// Text checks for files that must be read as UTF-8.
#pragma once

#include <string_view>

namespace tqv_crypto::identity {

bool is_valid_utf8(std::string_view text);

// Trims Unicode white space at both ends; the text must be valid UTF-8.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace tqv_crypto::identity
