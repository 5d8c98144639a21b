// Names made from outside text.
#pragma once

#include <string>
#include <string_view>

namespace tqv_core::order {

// The text with only ASCII letters, ASCII digits and "-" kept, in order; may
// be empty.
std::string keep_alnum_dash(std::string_view text);

// The folder name of a session's incoming offers (under "tqv-clip" in the
// temporary folder). A session id that keep_alnum_dash leaves as it is names
// its folder itself; any other id (one that loses characters, or an empty
// one) gets "_" and 32 hex digits of the SHA-256 of the whole id after the
// kept characters. No kept name holds "_", so two different sessions never
// share a folder and the name is never empty.
std::string clip_folder_name(std::string_view session_id);

}  // namespace tqv_core::order
