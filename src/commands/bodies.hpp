// The bodies of the commands, one function each, with their decoded
// arguments in parameter order. The table (table.cpp) binds each to its
// name, form and parameters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "commands/call.hpp"
#include "commands/records.hpp"
#include "commands/services.hpp"

namespace farlin_remote_lib::commands {

// Host session commands.
Outcome end_cmd(AppState& st, std::string session);
// Recent remote input refuses the call with "perm.remote_input" before anything changes. Otherwise
// the scam warning is marked as seen, the session's entry, if there is one, gets perm and the
// access "attended", and the host is told last. A settings file that cannot be saved is only
// logged.
Outcome accept_cmd(Services& env, AppState& st, std::string session, Perm perm);
// Answers null also when no host service runs, so the answer does not show that a session was
// there to reject.
Outcome reject_cmd(AppState& st, std::string session);
Outcome send_chat_cmd(AppState& st, std::string session, std::string text);
// The message is cut to its first 500 characters, counted as characters and not bytes, and logged
// behind the window's label.
Outcome debug_log_cmd(std::string window, std::string msg);
// An unknown session answers null, not a failure. The entry is copied out first and turned into
// JSON afterwards.
Outcome get_session_cmd(AppState& st, std::string session);
// Answers with the permissions that set_permission_impl returns, so the page can show what holds
// now instead of assuming its request.
Outcome set_permission_cmd(Services& env, AppState& st, std::string session, std::string name, bool value,
                           bool confirmed);
Outcome disable_input_guard_cmd(Services& env, AppState& st, std::string session);
Outcome cancel_transfer_cmd(AppState& st, std::string session, std::uint32_t id);
// Only consent is refused after recent remote input; a denial (allow is false) goes through at any
// time.
Outcome answer_file_request_cmd(Services& env, AppState& st, std::string session, std::uint32_t id, bool allow);
// Fails with "err.mock_only" whatever the arguments are.
Outcome mock_incoming_cmd(AppState& st, std::string from_id, std::string from_name);
// Counts the sessions marked active as "host" and the windows whose label starts with "viewer-" as
// "viewers". Without a source of window labels the second count stays 0.
Outcome active_sessions_cmd(Services& env, AppState& st);
Outcome notify_sessions_cmd(AppState& st, std::string text);

// Settings, status and system commands.
Outcome get_config_cmd(AppState& st);
Outcome set_config_cmd(App& app, Services& env, AppState& st, ConfigPatch patch);
Outcome set_password_cmd(Services& env, AppState& st, std::optional<std::string> password);
Outcome set_autostart_cmd(App& app, AppState& st, bool enabled);
Outcome get_status_cmd(AppState& st);
Outcome os_permissions_cmd();
Outcome open_os_settings_cmd(std::string kind);
Outcome open_page_cmd(Services& env, std::string page, std::string lang);
Outcome open_logs_cmd(Services& env);
Outcome demo_retry_cmd();
Outcome secret_get_cmd(Services& env, std::string name);
Outcome secret_set_cmd(Services& env, std::string name, std::string value);
Outcome secret_del_cmd(Services& env, std::string name);

// Clipboard and file commands.
Outcome clip_read_cmd(Services& env);
Outcome clip_write_cmd(Services& env, std::string text);
// A coroutine that suspends, so the transfer state is passed as a shared pointer by value: the
// frame keeps it alive if the window closes meanwhile. app and env are references and must outlive
// the task.
boost::asio::awaitable<Outcome> clipx_files_cmd(App& app, Services& env, std::shared_ptr<clipx::ClipX> x);
Outcome clipx_read_cmd(std::shared_ptr<clipx::ClipX> x, std::uint64_t i, std::uint64_t offset);
Outcome clipx_read_sha_cmd(std::shared_ptr<clipx::ClipX> x, std::uint64_t i);
// Starts a receive under id. Chunks and file ends then name the same id, and clipx_recv_done
// finishes it or clipx_recv_cancel drops it.
Outcome clipx_recv_begin_cmd(std::shared_ptr<clipx::ClipX> x, std::uint32_t id, std::vector<OfferItem> files);
// The body carries only file bytes, so the offer id and the item number travel in the headers
// "x-id" and "x-i".
Outcome clipx_recv_chunk_cmd(std::shared_ptr<clipx::ClipX> x, std::optional<std::string> body,
                             std::vector<std::pair<std::string, std::string>> headers);
Outcome clipx_recv_file_end_cmd(std::shared_ptr<clipx::ClipX> x, std::uint32_t id, std::uint64_t i,
                                std::string sha256);
Outcome clipx_recv_cancel_cmd(std::shared_ptr<clipx::ClipX> x, std::uint32_t id);
// The receive is finished before the clipboard is set. A clipboard failure is therefore reported
// for an offer that has already been finished.
boost::asio::awaitable<Outcome> clipx_recv_done_cmd(App& app, Services& env, std::shared_ptr<clipx::ClipX> x,
                                                    std::uint32_t id);
Outcome clipx_reveal_cmd(Services& env, std::string dir);
// Having no picture is not a failure: it answers raw with zero bytes, and the page must test the
// length.
boost::asio::awaitable<Outcome> clipx_image_get_cmd(App& app, Services& env);
boost::asio::awaitable<Outcome> clipx_image_set_cmd(App& app, Services& env, std::optional<std::string> body);
Outcome clipx_demo_cmd();

// Update and About commands.
Outcome update_status_cmd();
Outcome set_update_notice_cmd(std::string text);
boost::asio::awaitable<Outcome> update_check_now_cmd(App& app);
boost::asio::awaitable<Outcome> prepare_update_cmd(App& app);
boost::asio::awaitable<Outcome> about_info_cmd(App& app);
boost::asio::awaitable<Outcome> release_notes_cmd(App& app);

// Viewer identity and window commands.
Outcome viewer_identity_cmd(AppState& st);
Outcome open_viewer_cmd(App& app, AppState& st, std::string target, std::optional<std::string> password,
                        std::optional<std::string> quality, std::optional<std::string> message);
Outcome take_viewer_password_cmd(std::string window, AppState& st);
Outcome take_viewer_message_cmd(std::string window, AppState& st);

// Viewer trust commands.
Outcome viewer_pub_cmd(AppState& st);
Outcome sign_offer_cmd(AppState& st, std::string session, std::string sdp);
Outcome host_verify_cmd(AppState& st, std::string target, std::string session, std::string answer,
                        std::optional<tqv_core::records::JsonValue> sig, std::optional<std::string> server_pub);
Outcome host_repin_cmd(AppState& st, std::string target, std::string key);
Outcome alias_check_cmd(AppState& st, std::string alias, std::string id);
Outcome alias_pin_cmd(AppState& st, std::string alias, std::string id);
boost::asio::awaitable<Outcome> pake_respond_cmd(App& app, std::string session, std::string password,
                                                tqv_core::records::JsonValue host, std::string fp_offer,
                                                std::string fp_answer);
Outcome pake_confirmed_cmd(AppState& st, std::string session, std::string confirm);

// The address open_page hands to the desktop for a page and language, or
// none for an unknown page.
std::optional<std::string> page_address(std::string_view page, std::string_view lang);

// "file://" and the absolute path, percent-escaped but for "/" and the
// unreserved characters.
std::string file_uri(const std::string& absolute_path);

// The first `n` characters of a UTF-8 text (never cut inside one).
std::string_view first_chars(std::string_view text, std::size_t n);
// Counts the bytes that do not continue a character: "zażółć" has 10 bytes and gives 6.
std::size_t char_count(std::string_view text);

}  // namespace farlin_remote_lib::commands
