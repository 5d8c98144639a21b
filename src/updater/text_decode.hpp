// A response body as text, decoded the way browsers do: a byte-order mark
// decides first (and is dropped), else the charset of the Content-Type,
// else UTF-8; an unknown label means UTF-8 and bytes that do not decode
// become U+FFFD. Decoding never fails.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace farlin_remote_lib::updater {

// The canonical encoding name a label stands for ("latin1" → "windows-1252"),
// or none for a label that names no encoding known here.
std::optional<std::string_view> encoding_for_label(std::string_view label);
// The charset parameter of a Content-Type value, when it is a valid media
// type of visible ASCII.
std::optional<std::string> charset_of(std::string_view content_type);
// UTF-8 with every ill-formed sequence as U+FFFD.
std::string utf8_lossy(std::span<const unsigned char> bytes);
std::string decode_body(std::span<const unsigned char> body, std::string_view content_type);

}  // namespace farlin_remote_lib::updater
