/*
 * Decides from a window's label and a command's name alone whether the call may go ahead. The
 * label is reduced to a kind, the kind picks one fixed list, and the command passes only if that
 * list holds its name. The lists are compile-time constants and no call leaves state behind, so
 * checks need no lock and no order.
 */
#include "commands/acl.hpp"

#include <algorithm>
#include <array>

namespace farlin_remote_lib::commands {
namespace {

using namespace std::string_view_literals;

// The lists don't build on each other: a command shared by several kinds, such as debug_log,
// stands in each, and taking it out of one leaves the others as they are.
constexpr std::array kMain{
    "get_config"sv,     "set_config"sv,      "set_password"sv,    "set_autostart"sv,   "get_status"sv,
    "os_permissions"sv, "open_os_settings"sv, "open_page"sv,      "open_logs"sv,       "mock_incoming"sv,
    "active_sessions"sv, "notify_sessions"sv, "secret_get"sv,     "secret_set"sv,      "secret_del"sv,
    "viewer_identity"sv, "open_viewer"sv,     "update_status"sv,  "release_notes"sv,   "set_update_notice"sv,
    "about_info"sv,     "update_check_now"sv, "clip_write"sv,     "debug_log"sv,
};

constexpr std::array kAccept{
    "get_session"sv,      "accept"sv,          "reject"sv,     "end"sv,        "send_chat"sv,  "set_permission"sv,
    "disable_input_guard"sv, "cancel_transfer"sv, "answer_file_request"sv, "get_config"sv, "debug_log"sv,
};

constexpr std::array kViewer{
    "debug_log"sv,        "demo_retry"sv,       "secret_get"sv,        "secret_set"sv,       "secret_del"sv,
    "viewer_identity"sv,  "take_viewer_password"sv, "take_viewer_message"sv, "viewer_pub"sv, "sign_offer"sv,
    "host_verify"sv,      "host_repin"sv,       "alias_check"sv,       "alias_pin"sv,        "pake_respond"sv,
    "pake_confirmed"sv,   "update_check_now"sv, "clip_read"sv,         "clip_write"sv,       "clipx_files"sv,
    "clipx_read"sv,       "clipx_read_sha"sv,   "clipx_recv_begin"sv,  "clipx_recv_chunk"sv, "clipx_recv_file_end"sv,
    "clipx_recv_cancel"sv, "clipx_recv_done"sv, "clipx_reveal"sv,      "clipx_image_get"sv,  "clipx_image_set"sv,
    "clipx_demo"sv,
};

template <std::size_t N>
bool in(const std::array<std::string_view, N>& set, std::string_view command) {
  // Whole names are compared, case included: listing "clipx_read" does not admit "clipx_read_sha".
  return std::find(set.begin(), set.end(), command) != set.end();
}

}  // namespace

WindowKind window_kind(std::string_view label) {
  if (label == "main") return WindowKind::Main;
  // The dash is part of the prefix: "accept-7" is Accept, while "accept" and "main-2" fall through
  // to Other.
  if (label.starts_with("accept-")) return WindowKind::Accept;
  if (label.starts_with("viewer-")) return WindowKind::Viewer;
  return WindowKind::Other;
}

bool command_allowed(std::string_view label, std::string_view command) {
  switch (window_kind(label)) {
    case WindowKind::Main: return in(kMain, command);
    case WindowKind::Accept: return in(kAccept, command);
    case WindowKind::Viewer: return in(kViewer, command);
    case WindowKind::Other: return false;
  }
  // Reached only by a value outside the four enumerators, which is refused too.
  return false;
}

}  // namespace farlin_remote_lib::commands
