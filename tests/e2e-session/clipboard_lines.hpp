// The test host's stdin lines that act on its platform's clipboard, through
// the platform's own clipboard operations (so the session's watcher sees
// exactly what a copy on the host would give it):
//   {"t":"clipboard_set","text":"..."}
//   {"t":"clipboard_set","files":["/absolute/path", ...]}
//   {"t":"clipboard_set","image":{"w":W,"h":H,"rgba":"<base64 of 4*W*H bytes>"}}
//   {"t":"clipboard_get"} -> {"t":"clipboard","text":"..."|null,"files":[...],
//                             "image":null|{"w":W,"h":H,"rgba_sha256":"<hex>"}}
// A line that cannot be carried out is answered with
// {"t":"clipboard_error","error":"..."}.
#pragma once

#include <optional>

#include <nlohmann/json.hpp>

#include "platform/platform.hpp"

namespace tqv_test {

// The answer to print for a clipboard line; none for a line of another kind
// and for a set that went through.
std::optional<nlohmann::json> clipboard_line(tqv_core::platform::Platform& platform, const nlohmann::json& msg);

}  // namespace tqv_test
