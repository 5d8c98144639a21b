// A host service state driven by hand: a manual clock, a settable Unix
// clock, a stub session starter that keeps every inbox, and the far ends of
// the host's event and signalling channels.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "async/clock.hpp"
#include "host/host_service.hpp"
#include "signal/signal_client.hpp"

namespace tqv_test {

namespace host = tqv_core::host;
namespace records = tqv_core::records;
namespace session = tqv_core::session;
namespace async = tqv_core::async;
using records::Perm;
using session::SessionMsg;

// Records every session it is asked to start, with its inbox.
class StubStarter : public host::SessionStarter {
 public:
  // Holds what the host handed over at the start. Keeping own_sender here means that the inbox has
  // a sender besides the host's, as with a running session.
  struct Started {
    host::SessionParams params;
    async::QueueReceiver<SessionMsg> inbox;
    async::QueueSender<SessionMsg> own_sender;
  };
  void start(host::SessionParams params, async::QueueReceiver<SessionMsg> inbox,
             async::QueueSender<SessionMsg> inbox_sender) override {
    // In the service tests the host starts sessions from a runtime thread while the test thread
    // reads this map.
    std::lock_guard lock(mutex);
    // Copied first, because params is moved into the new value in the same call that uses the ID
    // as key.
    std::string id = params.session_id;
    // A second start with the same ID replaces the first, together with its unread messages.
    started.insert_or_assign(id, Started{std::move(params), std::move(inbox), std::move(inbox_sender)});
  }
  // Drops the session's own sender, as a session that has ended would.
  void drop_own_sender(const std::string& id) {
    std::lock_guard lock(mutex);
    // Throws for a session that was never started. The inbox itself stays and can still be read.
    started.at(id).own_sender = {};
  }
  // Empties the inbox, so a second call returns only newer messages. An unknown session gives an
  // empty list, just like one without messages.
  std::vector<SessionMsg::Body> take(const std::string& id) {
    std::lock_guard lock(mutex);
    std::vector<SessionMsg::Body> out;
    auto it = started.find(id);
    if (it == started.end()) return out;
    while (auto m = it->second.inbox.try_recv()) out.push_back(std::move(m->body));
    return out;
  }
  // Public because ServiceRig locks it to search the started map itself.
  std::mutex mutex;
  std::map<std::string, Started> started;
};

// Copies the entries that hold a T, in their original order, and skips the rest. T must be named
// by the caller, while V is deduced from the list.
template <typename T, typename V>
std::vector<T> only(const std::vector<V>& all) {
  std::vector<T> out;
  for (const auto& v : all)
    if (auto* x = std::get_if<T>(&v)) out.push_back(*x);
  return out;
}

// One incoming request as the server would announce it.
struct ViewerRequest {
  std::string from_id = "viewer-1";
  std::string from_name = "Laptop";
  bool same_account = false;
  bool alias_changed_recently = false;
  bool id_restored = false;
  // The same key as the default in HostRig::hello, so a request and a hello made with defaults
  // agree.
  std::optional<std::string> from_pub = std::string("KEY-A");
  std::optional<uint64_t> from_pub_changed_at;
  std::optional<records::Invite> via_invite;
  std::optional<std::string> account;
};

// Calls the host's handlers directly, so their effects on s are in place on return. The
// constructor sets no executor; a test that needs delayed work must supply one.
struct HostRig {
  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
  std::shared_ptr<StubStarter> starter = std::make_shared<StubStarter>();
  // Independent of the manual clock: advance() leaves it as it is, so a test that needs both to
  // move must change both.
  uint64_t unix_time = 1'800'000'000;
  async::QueueReceiver<host::HostEvent> events;
  async::QueueReceiver<records::SignalOut> signal;
  async::QueueReceiver<host::SessionEvent> session_events;
  host::HostService s;

  HostRig() {
    auto [etx, erx] = async::make_queue<host::HostEvent>();
    auto [stx, srx] = async::make_queue<records::SignalOut>();
    auto [vtx, vrx] = async::make_queue<host::SessionEvent>();
    events = std::move(erx);
    signal = std::move(srx);
    session_events = std::move(vrx);
    s.host_events = std::move(etx);
    s.signal_out = std::move(stx);
    s.session_events = std::move(vtx);
    s.ice_servers = {"stun:stun.example.net:19302"};
    s.clock = clock;
    // Reads the member through this, so a later change to unix_time is seen at once. It also means
    // that the rig must stay where it was built and not be copied or moved.
    s.unix_now = [this] { return unix_time; };
    // Shared with the rig, which reads the inboxes through its own pointer.
    s.starter = starter;
  }

  using Request = ViewerRequest;

  void incoming(const std::string& session, Request r = {}) {
    records::SignalIn::Incoming in;
    in.session = session;
    in.from = "conn-" + session;
    in.from_id = r.from_id;
    in.from_name = r.from_name;
    in.same_account = r.same_account;
    in.alias_changed_recently = r.alias_changed_recently;
    in.id_restored = r.id_restored;
    in.from_pub = r.from_pub;
    in.from_pub_changed_at = r.from_pub_changed_at;
    in.via_invite = r.via_invite;
    in.account = r.account;
    host::handle_signal_event(s, tqv_core::signal::SignalEvent{
                                     tqv_core::signal::SignalEvent::Message{records::SignalIn{std::move(in)}}});
  }

  // Plays the session's report that a viewer has connected. An empty viewer_key stands for a
  // connection without a confirmed key.
  void hello(const std::string& session, std::optional<std::string> viewer_key = std::string("KEY-A"),
             bool pake = false) {
    host::handle_session_event(
        s, host::SessionEvent{host::SessionEvent::Hello{session, "fp-offer", "fp-answer", std::move(viewer_key), pake}});
  }

  void command(host::HostCommand::Body c) { host::handle_host_command(s, host::HostCommand{std::move(c)}); }

  void bye_from_viewer(const std::string& session, std::string reason = "") {
    host::handle_signal_event(s, tqv_core::signal::SignalEvent{tqv_core::signal::SignalEvent::Message{
                                     records::SignalIn{records::SignalIn::Bye{session, std::move(reason)}}}});
  }

  // Moves the clock only. Rules that the host checks in its tick, such as the end of a reconnect
  // grant, need a tick() afterwards.
  void advance(std::chrono::steady_clock::duration d) {
    clock->advance(d);
  }
  void tick() { host::host_tick(s, clock->now()); }

  // Drains the queue, so each event is returned once. Call it before an action to count only the
  // events which that action causes.
  std::vector<host::HostEvent::Body> take_events() {
    std::vector<host::HostEvent::Body> out;
    while (auto e = events.try_recv()) out.push_back(std::move(e->body));
    return out;
  }
  // (session, reason) of every bye sent to the server.
  std::vector<std::pair<std::string, std::string>> take_byes() {
    std::vector<std::pair<std::string, std::string>> out;
    // Other messages to the server are taken out and dropped on the way.
    while (auto m = signal.try_recv())
      if (auto* b = std::get_if<records::SignalOut::Bye>(&m->body)) out.emplace_back(b->session, b->reason);
    return out;
  }
  std::vector<SessionMsg::Body> inbox(const std::string& id) { return starter->take(id); }

  // Null when the host no longer has the session. The pointer leads into s.sessions, so fetch it
  // again after anything that may remove the entry.
  const host::SessionEntry* entry(const std::string& id) const {
    auto it = s.sessions.find(id);
    return it == s.sessions.end() ? nullptr : &it->second;
  }
};

// Takes pointers to members, for example &Perm::input, and sets those to true; the other fields
// keep the defaults of Perm.
inline Perm perm_of(std::initializer_list<bool Perm::*> fields) {
  Perm p;
  for (auto f : fields) p.*f = true;
  return p;
}

// Filled by position, so it has to be kept in step with the fields of Perm.
inline Perm all_perm() { return Perm{true, true, true, true, true, true, true, true}; }

}  // namespace tqv_test
