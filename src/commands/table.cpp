// The command table: one row per command with its name, form, body and
// parameters in order; a command is found, added or changed by its row.
#include <algorithm>
#include <array>

#include "commands/bodies.hpp"
#include "commands/commands.hpp"

namespace farlin_remote_lib::commands {
namespace {

// The builders keep form and handler consistent: the four synchronous ones fill the first handler
// and leave the second null, async_row does the reverse. These four take the same SyncHandler
// type, so a row built with the wrong one still compiles.
constexpr Row inline_row(std::string_view name, SyncHandler h) { return {name, Form::Inline, h, nullptr}; }
constexpr Row wrapper_row(std::string_view name, SyncHandler h) { return {name, Form::Wrapper, h, nullptr}; }
constexpr Row blocking_row(std::string_view name, SyncHandler h) { return {name, Form::Blocking, h, nullptr}; }
// A credential call may hold its thread until LibsecretStore's limit, 10 s by default.
constexpr Row keyring_row(std::string_view name, SyncHandler h) { return {name, Form::Keyring, h, nullptr}; }
constexpr Row async_row(std::string_view name, AsyncHandler h) { return {name, Form::Async, nullptr, h}; }

// The arguments after a body follow its parameter order. Where neighbours share a type, as alias
// and id in alias_check do, swapping them still compiles but exchanges the values. Rows may stand
// in any sequence for find_command, since its index is built from them at compile time.
constexpr std::array kRows{
    // Host session commands.
    inline_row("end", &run<end_cmd, St, Str<"session">>),
    inline_row("accept", &run<accept_cmd, Env, St, Str<"session">, PermArg<"perm">>),
    wrapper_row("reject", &run<reject_cmd, St, Str<"session">>),
    inline_row("send_chat", &run<send_chat_cmd, St, Str<"session">, Str<"text">>),
    inline_row("debug_log", &run<debug_log_cmd, WindowLabel, Str<"msg">>),
    inline_row("get_session", &run<get_session_cmd, St, Str<"session">>),
    inline_row("set_permission", &run<set_permission_cmd, Env, St, Str<"session">, Str<"name">, Bool<"value">,
                                      Bool<"confirmed">>),
    inline_row("disable_input_guard", &run<disable_input_guard_cmd, Env, St, Str<"session">>),
    inline_row("cancel_transfer", &run<cancel_transfer_cmd, St, Str<"session">, U32<"id">>),
    wrapper_row("answer_file_request",
                &run<answer_file_request_cmd, Env, St, Str<"session">, U32<"id">, Bool<"allow">>),
    wrapper_row("mock_incoming", &run<mock_incoming_cmd, St, Str<"fromId">, Str<"fromName">>),
    wrapper_row("active_sessions", &run<active_sessions_cmd, Env, St>),
    wrapper_row("notify_sessions", &run<notify_sessions_cmd, St, Str<"text">>),

    // Settings, status and system commands. The credential store and the
    // file manager answer over D-Bus (maybe after an unlock prompt): off the
    // GUI thread, and the credential store off the blocking pool too.
    inline_row("get_config", &run<get_config_cmd, St>),
    wrapper_row("set_config", &run<set_config_cmd, AppRef, Env, St, PatchArg<"patch">>),
    inline_row("set_password", &run<set_password_cmd, Env, St, OptStr<"password">>),
    inline_row("set_autostart", &run<set_autostart_cmd, AppRef, St, Bool<"enabled">>),
    wrapper_row("get_status", &run<get_status_cmd, St>),
    wrapper_row("os_permissions", &run<os_permissions_cmd>),
    wrapper_row("open_os_settings", &run<open_os_settings_cmd, Str<"kind">>),
    wrapper_row("open_page", &run<open_page_cmd, Env, Str<"page">, Str<"lang">>),
    blocking_row("open_logs", &run<open_logs_cmd, Env>),
    wrapper_row("demo_retry", &run<demo_retry_cmd>),
    keyring_row("secret_get", &run<secret_get_cmd, Env, Str<"name">>),
    keyring_row("secret_set", &run<secret_set_cmd, Env, Str<"name">, Str<"value">>),
    keyring_row("secret_del", &run<secret_del_cmd, Env, Str<"name">>),

    // Viewer identity, trust and window commands.
    wrapper_row("viewer_identity", &run<viewer_identity_cmd, St>),
    wrapper_row("open_viewer", &run<open_viewer_cmd, AppRef, St, Str<"target">, OptStr<"password">, OptStr<"quality">,
                                    OptStr<"message">>),
    inline_row("take_viewer_password", &run<take_viewer_password_cmd, WindowLabel, St>),
    wrapper_row("take_viewer_message", &run<take_viewer_message_cmd, WindowLabel, St>),
    wrapper_row("viewer_pub", &run<viewer_pub_cmd, St>),
    wrapper_row("sign_offer", &run<sign_offer_cmd, St, Str<"session">, Str<"sdp">>),
    inline_row("host_verify", &run<host_verify_cmd, St, Str<"target">, Str<"session">, Str<"answer">, OptJson<"sig">,
                                       OptStr<"serverPub">>),
    wrapper_row("host_repin", &run<host_repin_cmd, St, Str<"target">, Str<"key">>),
    wrapper_row("alias_check", &run<alias_check_cmd, St, Str<"alias">, Str<"id">>),
    wrapper_row("alias_pin", &run<alias_pin_cmd, St, Str<"alias">, Str<"id">>),
    async_row("pake_respond", &run_async<pake_respond_cmd, AppRef, Str<"session">, Str<"password">, Json<"host">,
                                         Str<"fpOffer">, Str<"fpAnswer">>),
    wrapper_row("pake_confirmed", &run<pake_confirmed_cmd, St, Str<"session">, Str<"confirm">>),

    // Update and about commands.
    wrapper_row("update_status", &run<update_status_cmd>),
    async_row("release_notes", &run_async<release_notes_cmd, AppRef>),
    wrapper_row("set_update_notice", &run<set_update_notice_cmd, Str<"text">>),
    async_row("about_info", &run_async<about_info_cmd, AppRef>),
    async_row("update_check_now", &run_async<update_check_now_cmd, AppRef>),
    async_row("prepare_update", &run_async<prepare_update_cmd, AppRef>),

    // Clipboard and file commands (their clipboard state comes with them).
    // Showing a folder waits on the file manager over D-Bus: off the GUI
    // thread.
    wrapper_row("clip_read", &run<clip_read_cmd, Env>),
    wrapper_row("clip_write", &run<clip_write_cmd, Env, Str<"text">>),
    async_row("clipx_files", &run_async<clipx_files_cmd, AppRef, Env, WindowClip>),
    wrapper_row("clipx_read", &run<clipx_read_cmd, WindowClip, U64<"i">, U64<"offset">>),
    wrapper_row("clipx_read_sha", &run<clipx_read_sha_cmd, WindowClip, U64<"i">>),
    inline_row("clipx_recv_begin", &run<clipx_recv_begin_cmd, WindowClip, U32<"id">, OfferItemsArg<"files">>),
    wrapper_row("clipx_recv_chunk", &run<clipx_recv_chunk_cmd, WindowClip, RawBody, Headers>),
    wrapper_row("clipx_recv_file_end", &run<clipx_recv_file_end_cmd, WindowClip, U32<"id">, U64<"i">, Str<"sha256">>),
    inline_row("clipx_recv_cancel", &run<clipx_recv_cancel_cmd, WindowClip, U32<"id">>),
    async_row("clipx_recv_done", &run_async<clipx_recv_done_cmd, AppRef, Env, WindowClip, U32<"id">>),
    blocking_row("clipx_reveal", &run<clipx_reveal_cmd, Env, Str<"dir">>),
    async_row("clipx_image_get", &run_async<clipx_image_get_cmd, AppRef, Env>),
    async_row("clipx_image_set", &run_async<clipx_image_set_cmd, AppRef, Env, RawBody>),
    wrapper_row("clipx_demo", &run<clipx_demo_cmd>),
};
// Adding or removing a row means changing this number too, so a row lost in an edit or a merge
// stops the build.
static_assert(kRows.size() == 58);

// Length of the longest name, take_viewer_password. It sizes LengthIndex and bounds find_command,
// so a longer command name needs a larger value here.
constexpr std::size_t kMaxName = 20;

// The rows' positions ordered by name length, and where each length starts.
struct LengthIndex {
  // One byte per position is enough while there are at most 255 rows.
  std::array<std::uint8_t, kRows.size()> order{};
  // Names of length n take order[start[n]] up to, not including, order[start[n + 1]]. Lengths 0 to
  // 20 and the closing end make 22 entries.
  std::array<std::uint8_t, kMaxName + 2> start{};
};

// Goes over all rows once per length, at compile time, so rows of equal length keep their table
// order. A name longer than kMaxName would match no pass and be left out of the index.
constexpr LengthIndex make_index() {
  LengthIndex ix;
  std::size_t at = 0;
  for (std::size_t len = 0; len <= kMaxName; ++len) {
    // Set before the rows of this length are placed, so a length without names gets an empty
    // range. The only three-letter name is end, and none has four or five: start[3] = 0, start[4]
    // to start[6] = 1, and accept and reject make start[7] = 3.
    ix.start[len] = static_cast<std::uint8_t>(at);
    for (std::size_t r = 0; r < kRows.size(); ++r) {
      if (kRows[r].name.size() == len) ix.order[at++] = static_cast<std::uint8_t>(r);
    }
  }
  ix.start[kMaxName + 1] = static_cast<std::uint8_t>(at);
  return ix;
}

// Compares each pair of names once. With a duplicate, find_command would return the earlier row
// and the later one could not be reached.
constexpr bool names_unique_and_short() {
  for (std::size_t a = 0; a < kRows.size(); ++a) {
    if (kRows[a].name.size() > kMaxName) return false;
    for (std::size_t b = a + 1; b < kRows.size(); ++b) {
      if (kRows[a].name == kRows[b].name) return false;
    }
  }
  return true;
}
static_assert(names_unique_and_short());

constexpr LengthIndex kIndex = make_index();
// A row skipped by make_index fails here, and so does a count too large for a byte: 256 would be
// stored as 0.
static_assert(kIndex.start[kMaxName + 1] == kRows.size());

}  // namespace

std::span<const Row> command_rows() { return kRows; }

// Returns a row of the static table, or null for an unknown name. Only names of the same length
// are compared: for reject, with 6 letters, k runs over 1 and 2. An empty name meets the empty
// range from start[0] to start[1].
const Row* find_command(std::string_view name) {
  // Must come before the loop, which would read past the end of start for a longer name.
  if (name.size() > kMaxName) return nullptr;
  for (std::size_t k = kIndex.start[name.size()]; k < kIndex.start[name.size() + 1]; ++k) {
    const Row& row = kRows[kIndex.order[k]];
    if (row.name == name) return &row;
  }
  return nullptr;
}

}  // namespace farlin_remote_lib::commands
