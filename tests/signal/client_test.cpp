/*
 * Drives the signalling client through ClientRig against a scripted loopback server or a port with
 * no listener, and checks the frames it sends, the events it passes on, its log lines and its
 * reconnect delays. A test usually sets the server's behaviour by command, starts the client, then
 * alternates between waiting for an event and stepping the manual clock. Commands that shape a
 * connection attempt have to be sent before the start or step that triggers it. Where a test uses
 * a server, it is declared before the rig, so the rig's destructor ends the client task while the
 * server still exists.
 */
#include <gtest/gtest.h>

#include "client_rig.hpp"
#include "signal_server.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using tqv_core::log::Level;
using tqv_test::ClientRig;
using tqv_test::LogCapture;
using tqv_test::SignalServer;
using tqv_test::wait_log;
using Json = nlohmann::json;
using Event = tqv_test::sig::SignalEvent;
using tqv_test::SignalIn;
using tqv_test::SignalOut;

// Just the fixed start of the warning. Log records are matched by contained text, so the reason
// after the colon may differ.
constexpr const char* kConnectError = "sygnalizacja: blad polaczenia: ";

tqv_test::sig::SignalConfig config(const std::string& url, std::optional<std::string> id = std::nullopt,
                                   std::optional<std::string> pub = std::nullopt) {
  // The key and name reappear literally in the expected register frames below, so a change here
  // has to be made there too.
  return {.url = url, .key = "K1", .name = "Dom", .id = std::move(id), .pub = std::move(pub)};
}

SignalServer::Pred recv_prefix(const std::string& prefix) {
  // The prefix is captured by copy because the predicate outlives the call. The defaults turn an
  // entry without "ev" or "text" into a non-match instead of an exception.
  return [prefix](const Json& e) {
    return e.value("ev", "") == "recv" && e.value("text", "").rfind(prefix, 0) == 0;
  };
}
// Stops after the type, so it matches a register frame whatever its id or pub.
const auto kRegister = recv_prefix(R"({"t":"register",)");
const auto kPing = SignalServer::recv_text(R"({"t":"ping"})");

// Returns a pointer into the event, or null for another alternative, so the event must outlive the
// pointer. A temporary does not bind to Event&; that is why some tests write
// *std::make_unique<Event>(...), which gives an lvalue that lives to the end of the full
// expression.
template <typename T>
T* as(Event& e) {
  return std::get_if<T>(&e.event);
}

// Null both when the event is not a Message and when its body is another type, so one ASSERT_TRUE
// covers both mistakes.
template <typename Body>
Body* message_body(Event& e) {
  auto* m = as<Event::Message>(e);
  return m ? std::get_if<Body>(&m->msg.body) : nullptr;
}

TEST(SignalClient, BackOffAgainstAClosedPortWithOneWarningPerAttempt) {
  LogCapture logs;
  ClientRig rig;
  rig.start(config("ws://127.0.0.1:" + std::to_string(tqv_test::closed_port()) + "/"));
  // Each delay doubles the one before up to 30: after 16 comes 30 rather than 32, and the second
  // 30 shows that the cap holds.
  const std::uint64_t expected[] = {1, 2, 4, 8, 16, 30, 30};
  std::size_t n = 0;
  for (auto delay : expected) {
    ASSERT_EQ(rig.next_disconnect(), delay);
    ++n;
    // Read without waiting, so this relies on the client logging the warning before it sends
    // Disconnected.
    EXPECT_EQ(logs.count(Level::Warn, kConnectError), n);
    // The step looks for a sleeper at exactly now + delay, so it also checks that the client
    // sleeps for the time it announced.
    rig.step(std::chrono::seconds(delay));
  }
}

TEST(SignalClient, RegisterFrameIsByteExactAndLaterRegistrationsUseTheServersId) {
  struct Case {
    std::optional<std::string> id, pub;
    std::string first;
  };
  // Without an id the field is still there as null, whereas a missing pub leaves its field out.
  // The texts are compared whole, so field order and spacing count as well.
  const Case cases[] = {
      {std::nullopt, std::nullopt,
       R"({"t":"register","v":1,"id":null,"key":"K1","name":"Dom","os":"linux","app":"0.1.0"})"},
      {"123456789", "UFVC",
       R"({"t":"register","v":1,"id":"123456789","key":"K1","name":"Dom","os":"linux","app":"0.1.0","pub":"UFVC"})"},
  };
  for (const auto& c : cases) {
    SignalServer server;
    ClientRig rig;
    rig.start(config(server.url(), c.id, c.pub));
    auto first = server.wait_event(kRegister);
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["text"], c.first);

    // The standard handshake only.
    auto open = server.wait_event(SignalServer::ev("open"));
    ASSERT_TRUE(open);
    EXPECT_EQ((*open)["path"], "/");
    for (const char* h : {"user-agent", "sec-websocket-protocol", "sec-websocket-extensions"})
      EXPECT_FALSE((*open)["headers"].contains(h)) << h;

    auto reg = rig.next_event();
    ASSERT_TRUE(as<Event::Registered>(reg));
    const std::string id = as<Event::Registered>(reg)->id;
    // With no configured id the server chooses one, which can't be known here; the second register
    // frame below has to repeat it.
    if (c.id) {
      EXPECT_EQ(id, *c.id);
    }

    server.command({{"cmd", "drop"}});
    EXPECT_EQ(rig.next_disconnect(), 1u);
    rig.step(1s);
    // The count runs over all events of this server, so 2 means the register frame of the
    // reconnection.
    auto second = server.wait_event(kRegister, 2);
    ASSERT_TRUE(second);
    // In the first case the first frame had "id":null, so finding the id here proves the client
    // took it from the registered answer.
    EXPECT_NE((*second)["text"].get<std::string>().find(R"("id":")" + id + "\""), std::string::npos);
  }
}

// The delays run 1, 2 for refused attempts, 4 for a connection that broke before the answer, then
// 1 again after a completed registration.
TEST(SignalClient, BackOffGrowsUntilRegisteredAndThenStartsAgainAtOneSecond) {
  LogCapture logs;
  SignalServer server;
  server.command({{"cmd", "refuse"}, {"mode", "http"}});
  ClientRig rig;
  rig.start(config(server.url()));
  EXPECT_EQ(rig.next_disconnect(), 1u);
  rig.step(1s);
  EXPECT_EQ(rig.next_disconnect(), 2u);
  EXPECT_EQ(logs.count(Level::Warn, kConnectError), 2u);

  // A connection that registers but breaks before "registered" is a failure.
  server.command({{"cmd", "refuse"}, {"mode", "none"}});
  // The server now accepts the connection but leaves the register message unanswered. Both
  // commands go out before the step, because the step is what starts the next attempt.
  server.command({{"cmd", "silent"}, {"on", true}});
  rig.step(2s);
  ASSERT_TRUE(server.wait_event(kRegister, 1));
  server.command({{"cmd", "drop"}});
  EXPECT_EQ(rig.next_disconnect(), 4u);

  // Answers must be on again before the 4 s wait ends, or this attempt would also stay
  // unregistered.
  server.command({{"cmd", "silent"}, {"on", false}});
  rig.step(4s);
  auto reg = rig.next_event();
  ASSERT_TRUE(as<Event::Registered>(reg));
  server.command({{"cmd", "drop"}});
  EXPECT_EQ(rig.next_disconnect(), 1u);
  rig.step(1s);
  ASSERT_TRUE(as<Event::Registered>(*std::make_unique<Event>(rig.next_event())));
  EXPECT_EQ(logs.count(Level::Warn, kConnectError), 2u) << "closed connections log nothing";
}

// The client pings every 25 s from the register message on and drops the
// connection at the first tick 60 s or more after the last frame of any kind.
TEST(SignalClient, SilenceRuleCountsEveryFrame) {
  // Ticks fall at 25, 50 and 75 s. With no frame the silence is 50 s at the second tick, which is
  // allowed, and 75 s at the third, which is not. A frame at 40 s leaves only 35 s at the third
  // tick, so the connection stays.
  struct Case {
    const char* name;
    Json command;          // what the server sends 40 s after the register message
    const char* frame;     // the kind the client's trace line names
    bool dropped_at_75;
  };
  const Case cases[] = {
      {"nothing", Json(), "", true},
      {"binary frame", {{"cmd", "binary"}}, "binarna", false},
      {"websocket ping", {{"cmd", "ws_ping"}}, "ping", false},
      {"unreadable text", {{"cmd", "send"}, {"text", "garbage"}}, "tekst", false},
      {"pong message", {{"cmd", "send"}, {"text", R"({"t":"pong"})"}}, "tekst", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    SignalServer server;
    // An answer to the register message would itself count as a frame and would put a Registered
    // event ahead of the expected Disconnected.
    server.command({{"cmd", "silent"}, {"on", true}});
    ClientRig rig;
    rig.start(config(server.url()));
    ASSERT_TRUE(server.wait_event(kRegister));
    rig.step(25s);
    ASSERT_TRUE(server.wait_event(kPing, 1));
    // Moves the clock directly, since step() would wait for a sleeper at 40 s and the next tick is
    // due at 50 s.
    rig.clock->advance(15s);  // t = 40 s
    if (!c.command.is_null()) {
      server.command(c.command);
      // The trace line shows that the client has read the frame while the clock still stands at 40
      // s. Without this wait the frame might be counted at a later time.
      ASSERT_TRUE(wait_log(logs, Level::Trace, std::string("sygnalizacja: ramka ") + c.frame));
      if (c.command["cmd"] == "ws_ping") {
        EXPECT_TRUE(server.wait_event(SignalServer::ev("ws_pong"))) << "answered by the WebSocket layer";
      }
    }
    rig.step(10s);  // t = 50 s: still within the limit
    ASSERT_TRUE(server.wait_event(kPing, 2));
    rig.step(25s);  // t = 75 s
    if (c.dropped_at_75) {
      // The connection was never registered, but this is the first failure, so the delay is 1.
      EXPECT_EQ(rig.next_disconnect(), 1u);
      EXPECT_EQ(logs.count(Level::Warn, "sygnalizacja: brak odpowiedzi 60s, rozlaczam"), 1u);
      EXPECT_EQ(server.count(kPing), 2u) << "no ping at the dropping tick";
      EXPECT_TRUE(server.wait_event([](const Json& e) { return e.value("ev", "") == "close"; }));
    } else {
      // Waiting for the third ping first makes sure the 75 s tick has been handled before the two
      // checks for absence.
      EXPECT_TRUE(server.wait_event(kPing, 3));
      EXPECT_TRUE(rig.no_event_now());
      EXPECT_EQ(logs.count(Level::Warn, "brak odpowiedzi"), 0u);
    }
  }
}

TEST(SignalClient, ServerMessagesBecomeEventsInOrderAndPingPongStayInside) {
  SignalServer server;
  const Json turn = {{"urls", {"turn:127.0.0.1:3478"}}, {"username", "u"}, {"credential", "c"}, {"ttl", 600}};
  // Set before the client starts, because the alias and the TURN data are expected in the first
  // registered answer.
  server.command({{"cmd", "config"}, {"turn", turn}, {"aliases", {{"123456789", "box@fl"}}}});
  ClientRig rig;
  rig.start(config(server.url(), "123456789"));
  auto reg = rig.next_event();
  ASSERT_TRUE(as<Event::Registered>(reg));
  EXPECT_EQ(as<Event::Registered>(reg)->id, "123456789");
  EXPECT_EQ(as<Event::Registered>(reg)->alias, "box@fl");
  ASSERT_TRUE(as<Event::Registered>(reg)->turn);
  EXPECT_EQ(as<Event::Registered>(reg)->turn->username, "u");

  server.command({{"cmd", "ping"}, {"role", "host"}});
  // The client answers the ping by itself. Had it also passed the ping on, that event would come
  // out ahead of Incoming below.
  ASSERT_TRUE(server.wait_event(SignalServer::recv_text(R"({"t":"pong"})")));
  const char* texts[] = {
      R"({"t":"pong"})",
      R"({"t":"incoming","session":"s1","from_id":"222333444","from_name":"Anna"})",
      R"({"t":"signal","session":"s1","data":{"sdp":{"type":"offer","sdp":"v=0"}}})",
      R"({"t":"registered","id":"123456789"})",
      R"({"t":"bye","session":"s1"})",
      R"({"t":"error","code":"rate_limited","msg":"slow"})",
      R"({"t":"update_available","version":"1.2.3"})",
  };
  // Seven texts give six events, because the leading pong is swallowed; e1 to e6 follow the order
  // of the rest.
  for (auto* t : texts) server.command({{"cmd", "send"}, {"conn", 1}, {"text", t}});

  auto e1 = rig.next_event();
  ASSERT_TRUE(message_body<SignalIn::Incoming>(e1)) << "ping and pong never reach the host";
  EXPECT_EQ(message_body<SignalIn::Incoming>(e1)->from_name, "Anna");
  auto e2 = rig.next_event();
  ASSERT_TRUE(message_body<SignalIn::Signal>(e2));
  EXPECT_EQ(message_body<SignalIn::Signal>(e2)->data["sdp"]["sdp"], "v=0");
  auto e3 = rig.next_event();
  ASSERT_TRUE(as<Event::Registered>(e3)) << "a second registered on one connection is passed on too";
  // This registered text has no turn field, and the data from the first answer must not be carried
  // over into its event.
  EXPECT_FALSE(as<Event::Registered>(e3)->turn);
  auto e4 = rig.next_event();
  ASSERT_TRUE(message_body<SignalIn::Bye>(e4));
  auto e5 = rig.next_event();
  ASSERT_TRUE(message_body<SignalIn::Error>(e5));
  EXPECT_EQ(message_body<SignalIn::Error>(e5)->code, "rate_limited");
  auto e6 = rig.next_event();
  ASSERT_TRUE(message_body<SignalIn::UpdateAvailable>(e6));
  EXPECT_EQ(message_body<SignalIn::UpdateAvailable>(e6)->version, "1.2.3");
  EXPECT_TRUE(rig.no_event_now());
}

TEST(SignalClient, GoesOnWhenTheEventsReceiverIsGone) {
  SignalServer server;
  ClientRig rig;
  rig.start(config(server.url()));
  ASSERT_TRUE(as<Event::Registered>(*std::make_unique<Event>(rig.next_event())));
  // Assigning an empty receiver destroys the real one, so the client's next event has nowhere to
  // go.
  rig.events = tqv_test::async::QueueReceiver<Event>();
  server.command({{"cmd", "update_available"}, {"version", "1.0.0"}});
  // Sent after the update message on the same connection, so the pong shows that the client got
  // past the undeliverable event.
  server.command({{"cmd", "ping"}});
  EXPECT_TRUE(server.wait_event(SignalServer::recv_text(R"({"t":"pong"})")));
  // The outgoing direction has to keep working too.
  rig.out_tx.send(SignalOut{SignalOut::Bye{"s9", "closed"}});
  EXPECT_TRUE(server.wait_event(SignalServer::recv_text(R"({"t":"bye","session":"s9","reason":"closed"})")));
  EXPECT_EQ(server.count(SignalServer::ev("close")), 0u);
}

// An unreadable frame gives one debug line with its tag, length and the
// reader's error, never its text, and nothing else.
TEST(SignalClient, UnreadableFramesGiveOneDebugLineWithoutTheirText) {
  LogCapture logs;
  SignalServer server;
  ClientRig rig;
  rig.start(config(server.url()));
  ASSERT_TRUE(as<Event::Registered>(*std::make_unique<Event>(rig.next_event())));
  struct Case {
    std::string text;
    std::string tag;
    std::string error_part;
  };
  // The tag is logged as "-" when none can be read, and as "?" for the one holding a space and a
  // newline. "PONG" shows that tags are case-sensitive. An empty error_part accepts any reader
  // error.
  const Case cases[] = {
      {"not json{s3cret", "-", ""},
      {R"({"t":"PONG","k":"s3cret"})", "PONG", "unknown variant `PONG`"},
      {R"({"t":"incoming","k":"s3cret"})", "incoming", "missing field `session`"},
      {R"({"t":"bad tag\n","k":"s3cret"})", "?", ""},
      {R"([1,"s3cret"])", "-", ""},
  };
  // The capture keeps the lines of earlier cases, so the wait is for the n-th line, not for a
  // first one.
  std::size_t n = 0;
  for (const auto& c : cases) {
    server.command({{"cmd", "send"}, {"conn", 1}, {"text", c.text}});
    ++n;
    ASSERT_TRUE(wait_log(logs, Level::Debug, "sygnalizacja: nieznana wiadomosc: ", n)) << c.text;
    auto lines = logs.records();
    std::string last;
    // Keeps the last match, which is the line of the current case.
    for (auto& r : lines)
      if (r.message.find("nieznana wiadomosc") != std::string::npos) last = r.message;
    // For the last case, whose text is 12 bytes long, this gives "t=- (12 B): ".
    const auto described = "t=" + c.tag + " (" + std::to_string(c.text.size()) + " B): " + c.error_part;
    EXPECT_NE(last.find(described), std::string::npos) << last;
    EXPECT_EQ(last.find("s3cret"), std::string::npos) << last;
  }
  server.command({{"cmd", "update_available"}, {"version", "2.0.0"}});
  // Events arrive in order, so one produced by a bad frame would be returned here instead of the
  // update.
  auto e = rig.next_event();
  EXPECT_TRUE(message_body<SignalIn::UpdateAvailable>(e)) << "bad frames produce no event and keep the connection";
  EXPECT_EQ(server.count(SignalServer::ev("close")), 0u);
}

TEST(SignalClient, MessagesQueuedWhileOfflineAreDiscardedLaterOnesArriveInOrder) {
  SignalServer server;
  server.command({{"cmd", "refuse"}, {"mode", "http"}});
  ClientRig rig;
  rig.start(config(server.url()));
  EXPECT_EQ(rig.next_disconnect(), 1u);
  // The client is in its reconnect wait now, so these three are queued with no connection to carry
  // them.
  for (int i = 1; i <= 3; ++i) rig.out_tx.send(SignalOut{SignalOut::Bye{"old" + std::to_string(i), "closed"}});
  server.command({{"cmd", "refuse"}, {"mode", "none"}});
  // Keeps the registered answer back, so the later messages must go out on the strength of the
  // register frame alone.
  server.command({{"cmd", "silent"}, {"on", true}});
  rig.step(1s);
  // Queueing the new messages before the register frame is seen could get them discarded along
  // with the old ones.
  ASSERT_TRUE(server.wait_event(kRegister));
  for (int i = 1; i <= 3; ++i) rig.out_tx.send(SignalOut{SignalOut::Bye{"new" + std::to_string(i), "closed"}});
  ASSERT_TRUE(server.wait_event(recv_prefix(R"({"t":"bye")"), 3));
  auto received = server.events([](const Json& e) { return e.value("ev", "") == "recv"; });
  std::vector<std::string> texts;
  for (auto& e : received) texts.push_back(e["text"]);
  const std::vector<std::string> expected = {
      R"({"t":"register","v":1,"id":null,"key":"K1","name":"Dom","os":"linux","app":"0.1.0"})",
      R"({"t":"bye","session":"new1","reason":"closed"})",
      R"({"t":"bye","session":"new2","reason":"closed"})",
      R"({"t":"bye","session":"new3","reason":"closed"})",
  };
  // Comparing the whole list catches a leaked old message as well as a wrong order. No ping can
  // slip in, as the clock has moved just 1 s.
  EXPECT_EQ(texts, expected);
}

TEST(SignalClient, StopEndsTheTaskAtOnceInEveryState) {
  enum class When { AtStart, Connecting, Connected, Waiting, OutgoingClosed };
  struct Case {
    const char* name;
    When when;
  };
  const Case cases[] = {{"stop true at start", When::AtStart},
                        {"during a stalled handshake", When::Connecting},
                        {"while connected", When::Connected},
                        {"during the reconnect wait", When::Waiting},
                        {"every outgoing sender gone", When::OutgoingClosed}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignalServer server;
    ClientRig rig;
    auto url = server.url();
    if (c.when == When::Connecting) server.command({{"cmd", "refuse"}, {"mode", "stall"}});
    if (c.when == When::Waiting) url = "ws://127.0.0.1:" + std::to_string(tqv_test::closed_port()) + "/";
    // The stop value is already true when the task first looks, so it has to end without opening a
    // connection.
    if (c.when == When::AtStart) rig.stop_tx.send(true);
    rig.start(config(url));
    switch (c.when) {
      case When::AtStart:
        ASSERT_TRUE(rig.ended());
        EXPECT_EQ(server.count(SignalServer::ev("open")), 0u);
        break;
      case When::Connecting:
        // Waits until the handshake is really stalled; an earlier stop would merely repeat the
        // case above.
        ASSERT_TRUE(server.wait_event(SignalServer::ev("stalled")));
        rig.stop_tx.send(true);
        ASSERT_TRUE(rig.ended());
        break;
      case When::Connected: {
        ASSERT_TRUE(as<Event::Registered>(*std::make_unique<Event>(rig.next_event())));
        rig.stop_tx.send(true);
        ASSERT_TRUE(rig.ended());
        auto closed = server.wait_event(SignalServer::ev("close"));
        ASSERT_TRUE(closed);
        EXPECT_EQ((*closed)["code"], 1005) << "a close frame without a status code";
        break;
      }
      case When::Waiting:
        // The Disconnected event marks the start of the wait. The clock is not stepped, so the
        // stop itself must wake the task.
        EXPECT_EQ(rig.next_disconnect(), 1u);
        rig.stop_tx.send(true);
        ASSERT_TRUE(rig.ended());
        break;
      case When::OutgoingClosed: {
        ASSERT_TRUE(as<Event::Registered>(*std::make_unique<Event>(rig.next_event())));
        // out_tx is the sole sender, so replacing it closes the outgoing queue. That ends the task
        // as a stop does, but the connection goes down without a close frame.
        rig.out_tx = tqv_test::async::QueueSender<SignalOut>();
        ASSERT_TRUE(rig.ended());
        auto closed = server.wait_event(SignalServer::ev("close"));
        ASSERT_TRUE(closed);
        EXPECT_EQ((*closed)["code"], 1006) << "no closing handshake";
        break;
      }
    }
    // The task has ended by now, so nothing can arrive later; in particular a stop must not be
    // reported as Disconnected.
    EXPECT_TRUE(rig.no_event_now()) << "no event when the task stops";
  }
}

TEST(SignalClient, AConnectionAttemptIsBoundedAndItsExpiryIsAFailedAttempt) {
  LogCapture logs;
  SignalServer server;
  server.command({{"cmd", "refuse"}, {"mode", "stall"}});
  ClientRig rig;
  rig.start(config(server.url()));
  ASSERT_TRUE(server.wait_event(SignalServer::ev("stalled")));
  // The attempt's time limit is a sleeper on the manual clock, so the stalled handshake expires
  // without 15 real seconds passing.
  rig.step(15s);
  EXPECT_EQ(rig.next_disconnect(), 1u);
  EXPECT_EQ(logs.count(Level::Warn, "sygnalizacja: blad polaczenia: przekroczono czas polaczenia (15 s)"), 1u);
  // The next attempt runs normally.
  server.command({{"cmd", "refuse"}, {"mode", "none"}});
  // The back-off starts when the attempt expires, so this step goes from 15 s to 16 s.
  rig.step(1s);
  ASSERT_TRUE(as<Event::Registered>(*std::make_unique<Event>(rig.next_event())));
}

TEST(SignalClient, PlainWebSocketOnlyForLoopbackHosts) {
  LogCapture logs;
  ClientRig rig;
  rig.start(config("ws://signal.example.com/"));
  // A forbidden address is handled like any failed attempt: one warning, then a retry after 1 s.
  EXPECT_EQ(rig.next_disconnect(), 1u);
  EXPECT_EQ(logs.count(Level::Warn, "sygnalizacja: blad polaczenia: ws:// dozwolone tylko dla adresow lokalnych"), 1u);
}

TEST(SignalClient, TlsChecksTheChainAndTheHostName) {
  tqv_test::TempDir dir;
  // The certificates are made once for all cases; the directory is declared outside the loop so
  // that it outlives every server reading from it.
  tqv_test::make_test_certs(dir.path());
  struct Case {
    const char* name;
    const char* cert;
    const char* host;
    bool with_test_ca;
    bool registers;
  };
  // Each failing row differs from the first in one respect, the certificate's name or the known
  // CA, so it shows that this check alone is enough to refuse the server.
  const Case cases[] = {
      {"test CA, right name", "server", "localhost", true, true},
      {"test CA, IP address in the certificate", "server", "127.0.0.1", true, true},
      {"test CA, certificate for another name", "other", "localhost", true, false},
      {"built-in roots only", "server", "localhost", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    SignalServer server({.cert = dir / (std::string(c.cert) + ".pem"), .key = dir / (std::string(c.cert) + ".key")});
    ClientRig rig;
    rig.start(config(server.url(c.host)), c.with_test_ca ? (dir / "ca.pem").string() : std::string());
    auto e = rig.next_event();
    if (c.registers) {
      EXPECT_TRUE(as<Event::Registered>(e));
    } else {
      ASSERT_TRUE(as<Event::Disconnected>(e));
      EXPECT_EQ(logs.count(Level::Warn, "sygnalizacja: blad polaczenia: TLS: "), 1u);
      // The register frame carries the key, so it must not be sent when the TLS check fails.
      EXPECT_EQ(server.count(kRegister), 0u);
    }
  }
}

}  // namespace
