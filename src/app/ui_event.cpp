/*
 * Turns the host's events into the UI's own event type and writes events, signal status and
 * settings as JSON. A host event passes through convert_host_event, and the resulting UiEvent
 * through ui_event_json, where the kind of event picks the fields. The writers share one pattern:
 * an ObjectWriter appends to a local string, key() starts a field and returns that string for the
 * value, and finish() must run before an object is complete. Each value has to be fully appended
 * before the next key() call.
 */
#include "app/ui_event.hpp"

#include <type_traits>

#include <fmt/format.h>

#include "records/json_write.hpp"
#include "records/perm.hpp"

namespace farlin_remote_lib {
namespace {

using tqv_core::records::ObjectWriter;
using tqv_core::records::write_json_string;
using HE = tqv_core::host::HostEvent;

void text(ObjectWriter& w, std::string_view key, std::string_view value) { write_json_string(w.key(key), value); }
// A missing value is written as null, not left out, so the key is there either way.
void opt_text(ObjectWriter& w, std::string_view key, const std::optional<std::string>& value) {
  if (value)
    write_json_string(w.key(key), *value);
  else
    w.key(key) += "null";
}
void boolean(ObjectWriter& w, std::string_view key, bool value) { w.key(key) += value ? "true" : "false"; }
// Written as bare digits, without quotes. The value is converted to an unsigned 64-bit number at
// the call, so callers must not pass a negative one.
void number(ObjectWriter& w, std::string_view key, std::uint64_t value) { w.key(key) += fmt::format("{}", value); }

// Appends a complete object at the end of out, with a writer of its own. That lets it serve both
// as a whole text, in invite_summary_json, and as the value of a field already started by key(),
// in ui_event_json.
void write_invite(std::string& out, const InviteSummary& s) {
  ObjectWriter w(out);
  number(w, "created_at", s.created_at);
  if (s.session_limit_secs)
    number(w, "session_limit_secs", *s.session_limit_secs);
  else
    w.key("session_limit_secs") += "null";
  boolean(w, "input", s.input);
  boolean(w, "clipboard", s.clipboard);
  text(w, "note", s.note);
  w.finish();
}

// Joins several lambdas into one visitor for std::visit. The using line brings the call operators
// of all bases into one overload set; without it a call would be ambiguous between the bases.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

// Takes the event by value and moves its body into the visitor, so strings are handed over rather
// than copied. The two named kinds are rebuilt field by field; the generic lambda passes every
// other kind on unchanged, which compiles only if UiEvent::Body can be built from it. The named
// lambdas win over the generic one because a non-template is preferred on an equal match.
UiEvent convert_host_event(HE event) {
  return std::visit(
      Overload{
          [](HE::IncomingRequest&& e) -> UiEvent {
            std::optional<InviteSummary> invite;
            // The UI gets only a summary of the invite; a request made without one keeps an empty
            // optional, which ui_event_json writes as null.
            if (e.via_invite) invite = InviteSummary::of(*e.via_invite);
            return {UiEvent::IncomingRequest{std::move(e.session), std::move(e.from_id), std::move(e.from_name),
                                             std::move(e.from_alias), e.alias_changed_recently, std::move(e.message),
                                             std::move(invite)}};
          },
          [](HE::SessionStarted&& e) -> UiEvent {
            return {UiEvent::SessionStarted{std::move(e.session), std::move(e.from_name), e.trusted, e.perm,
                                            std::move(e.access)}};
          },
          [](auto&& e) -> UiEvent { return {UiEvent::Body(std::move(e))}; },
      },
      std::move(event.body));
}

std::string invite_summary_json(const InviteSummary& invite) {
  std::string out;
  write_invite(out, invite);
  return out;
}

std::string perm_json(const Perm& perm) {
  // The shared Perm writer writes a field; take the value part.
  std::string out;
  // finish() is not called on purpose: the text is then {"p": followed by the value, and cutting
  // the front leaves the value alone. A closing brace would stay at the end of the result.
  ObjectWriter w(out);
  tqv_core::records::write_perm_field(w, "p", perm);
  // The offset belongs to the one-letter key above: with "perm" as the key it would have to be 8.
  return out.substr(5);  // {"p": is five bytes
}

// There is no generic lambda here, so a new kind in UiEvent::Body fails to compile until it gets a
// branch. Each branch writes "type" first, then the fields of that kind; the closing brace is
// written once, after the visit.
std::string ui_event_json(const UiEvent& event) {
  std::string out;
  ObjectWriter w(out);
  std::visit(Overload{
                 [&](const UiEvent::Registered& e) {
                   text(w, "type", "registered");
                   text(w, "id", e.id);
                   opt_text(w, "alias", e.alias);
                 },
                 [&](const UiEvent::SignalDisconnected& e) {
                   text(w, "type", "signal_disconnected");
                   number(w, "retry_in_secs", e.retry_in_secs);
                 },
                 [&](const UiEvent::IncomingRequest& e) {
                   text(w, "type", "incoming_request");
                   text(w, "session", e.session);
                   text(w, "from_id", e.from_id);
                   text(w, "from_name", e.from_name);
                   opt_text(w, "from_alias", e.from_alias);
                   boolean(w, "alias_changed_recently", e.alias_changed_recently);
                   opt_text(w, "message", e.message);
                   if (e.via_invite)
                     write_invite(w.key("via_invite"), *e.via_invite);
                   else
                     w.key("via_invite") += "null";
                 },
                 [&](const UiEvent::SessionStarted& e) {
                   text(w, "type", "session_started");
                   text(w, "session", e.session);
                   text(w, "from_name", e.from_name);
                   boolean(w, "trusted", e.trusted);
                   tqv_core::records::write_perm_field(w, "perm", e.perm);
                   text(w, "access", e.access);
                 },
                 [&](const UiEvent::PermChanged& e) {
                   text(w, "type", "perm_changed");
                   text(w, "session", e.session);
                   tqv_core::records::write_perm_field(w, "perm", e.perm);
                 },
                 [&](const UiEvent::SessionEnded& e) {
                   text(w, "type", "session_ended");
                   text(w, "session", e.session);
                   text(w, "reason", e.reason);
                 },
                 [&](const UiEvent::Chat& e) {
                   text(w, "type", "chat");
                   text(w, "session", e.session);
                   text(w, "text", e.text);
                 },
                 [&](const UiEvent::PermissionMissing& e) {
                   text(w, "type", "permission_missing");
                   text(w, "kind", e.kind);
                 },
                 [&](const UiEvent::Recording& e) {
                   text(w, "type", "recording");
                   text(w, "session", e.session);
                   text(w, "from_id", e.from_id);
                   boolean(w, "on", e.on);
                 },
                 [&](const UiEvent::Transfer& e) {
                   text(w, "type", "transfer");
                   text(w, "session", e.session);
                   number(w, "id", e.id);
                   // The key in the JSON differs from the member's name: dir goes out as
                   // "direction".
                   text(w, "direction", e.dir);
                   text(w, "kind", e.kind);
                   // Each item as [relative path, size].
                   std::string& f = w.key("files");
                   // The array is written by hand into the string key() returned, so it must be
                   // closed before "done" is started. Two files give [["a.txt",12],["b/c.txt",5]],
                   // and no files give [].
                   f.push_back('[');
                   for (std::size_t i = 0; i < e.files.size(); ++i) {
                     if (i) f.push_back(',');
                     f.push_back('[');
                     write_json_string(f, e.files[i].first);
                     f += ',' + std::to_string(e.files[i].second) + ']';
                   }
                   f.push_back(']');
                   number(w, "done", e.done);
                   number(w, "total", e.total);
                   text(w, "state", e.state);
                 },
                 [&](const UiEvent::Wallpaper& e) {
                   text(w, "type", "wallpaper");
                   text(w, "session", e.session);
                   boolean(w, "hidden", e.hidden);
                 },
                 [&](const UiEvent::SessionLimit& e) {
                   text(w, "type", "session_limit");
                   text(w, "session", e.session);
                   number(w, "left_secs", e.left_secs);
                 },
                 [&](const UiEvent::SessionSummary& e) {
                   text(w, "type", "session_summary");
                   text(w, "session", e.session);
                   // The summary is already a JSON value of its own kind, so the shared writer
                   // appends it whole instead of quoting it as text.
                   tqv_core::records::write_value(w.key("summary"), e.summary);
                 },
                 [&](const UiEvent::InputGuardSuspicious& e) {
                   text(w, "type", "input_guard_suspicious");
                   text(w, "session", e.session);
                 },
                 [&](const UiEvent::UpdateAvailable& e) {
                   text(w, "type", "update_available");
                   text(w, "version", e.version);
                 },
             },
             event.body);
  w.finish();
  return out;
}

// The fields depend on the state: the id and alias are written only when online and the retry time
// only when offline, so a reader must look at "state" before it expects them.
std::string signal_status_json(const SignalStatus& status) {
  std::string out;
  ObjectWriter w(out);
  switch (status.state) {
    case SignalStatus::State::Connecting:
      text(w, "state", "connecting");
      break;
    case SignalStatus::State::Online:
      text(w, "state", "online");
      text(w, "id", status.id);
      opt_text(w, "alias", status.alias);
      break;
    case SignalStatus::State::Offline:
      text(w, "state", "offline");
      number(w, "retry_in_secs", status.retry_in_secs);
      break;
  }
  w.finish();
  return out;
}

std::string config_view_json(const ConfigView& v) {
  std::string out;
  ObjectWriter w(out);
  opt_text(w, "device_id", v.device_id);
  text(w, "name", v.name);
  // Says only whether a password is set; the password itself is not written.
  boolean(w, "has_password", v.has_password);
  text(w, "signal_url", v.signal_url);
  text(w, "signal_url_in_use", v.signal_url_in_use);
  boolean(w, "force_relay", v.force_relay);
  boolean(w, "scam_warning_seen", v.scam_warning_seen);
  boolean(w, "mock", v.mock);
  boolean(w, "autostart", v.autostart);
  boolean(w, "autostart_available", v.autostart_available);
  boolean(w, "allow_own_devices", v.allow_own_devices);
  boolean(w, "allow_own_device_files", v.allow_own_device_files);
  // Unlike the optional device id, which becomes null, an empty list leaves the "notices" key out
  // altogether, so a reader must accept its absence.
  if (!v.notices.empty()) {
    // key() leaves out ending right after the colon, so the array can be appended to out directly;
    // no other key may be started on w until the bracket is closed.
    w.key("notices");
    out += '[';
    for (std::size_t i = 0; i < v.notices.size(); ++i) {
      if (i) out += ',';
      // Each notice is built in a string of its own and appended once finished, with a comma
      // before every item but the first.
      std::string item;
      ObjectWriter n(item);
      text(n, "kind", v.notices[i].kind);
      text(n, "file", v.notices[i].file);
      text(n, "reason", v.notices[i].reason);
      text(n, "detail", v.notices[i].detail);
      n.finish();
      out += item;
    }
    out += ']';
  }
  w.finish();
  return out;
}

}  // namespace farlin_remote_lib
