/*
 * Carries out a viewer message by picking a branch from the type of its body. Hello, key exchange
 * answers and chat become host events, mouse and key messages go through apply_viewer_input, and
 * requests such as display, file or quality changes are only posted to the inbox. Flags in
 * SessionShared set the order: one hello, then one key exchange answer. displays_msg works the
 * other way, describing the platform's displays and the same active_display that input is aimed
 * at.
 */
#include "session/task/viewer_dispatch.hpp"

#include "log/log.hpp"
#include "session/task/viewer_input.hpp"

namespace tqv_core::session {

namespace {

constexpr std::string_view kTarget = "tqv_core::session";
using V = records::ViewerMsg;
using M = SessionMsg;

void post(const async::QueueSender<SessionMsg>& inbox, SessionMsg::Body body) { inbox.send(SessionMsg{std::move(body)}); }

void on_hello(SessionShared& s, V::Hello& hello) {
  // Passwords travel only inside the key exchange; one sent in clear is
  // dropped unread.
  if (hello.password && !hello.password->empty()) {
    TQV_WARN(kTarget, "sesja {}: jawne haslo w hello odrzucone (tylko PAKE)", s.session_id);
  }
  // Cleared before the repeat check, so a repeated hello does not keep its password either.
  hello.password.reset();
  // exchange returns the old value, so just the first hello gets past, even if two were to race.
  if (s.hello_seen.exchange(true)) return;
  auto fps = SessionShared::copy(s.fingerprints_mutex, s.fingerprints);
  auto key = SessionShared::copy(s.viewer_key_mutex, s.viewer_key);
  s.events.send(host::SessionEvent{host::SessionEvent::Hello{s.session_id, std::move(fps.first),
                                                             std::move(fps.second), std::move(key), hello.pake}});
}

void on_pake(SessionShared& s, V::Pake& pake) {
  // An answer ahead of the hello is dropped without setting pake_seen, so one that comes after the
  // hello still counts.
  if (!s.hello_seen.load()) return;
  if (s.pake_seen.exchange(true)) return;
  s.events.send(
      host::SessionEvent{host::SessionEvent::PakeAnswer{s.session_id, std::move(pake.msg), std::move(pake.confirm)}});
}

void input(SessionShared& s, const async::QueueSender<SessionMsg>& inbox, platform::InputEvent event) {
  // The display is read anew for each event, so a switch takes effect from the next event on.
  apply_viewer_input(s, inbox, s.active_display.load(), event);
}

}  // namespace

void dispatch_viewer_msg(SessionShared& s, const async::QueueSender<SessionMsg>& inbox, records::ViewerMsg msg) {
  // msg is taken by value and visited by mutable reference, which lets the branches move strings
  // out of it. There is no final else: a body type without a branch is silently ignored.
  std::visit(
      [&](auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, V::Hello>) {
          on_hello(s, m);
        } else if constexpr (std::is_same_v<T, V::Pake>) {
          on_pake(s, m);
        } else if constexpr (std::is_same_v<T, V::Mm>) {
          input(s, inbox, platform::MouseMove{m.x, m.y});
        } else if constexpr (std::is_same_v<T, V::Mb>) {
          input(s, inbox, platform::MouseButton{m.b, m.d});
        } else if constexpr (std::is_same_v<T, V::Wh>) {
          input(s, inbox, platform::Wheel{m.dx, m.dy});
        } else if constexpr (std::is_same_v<T, V::Kd>) {
          input(s, inbox, platform::Key{std::move(m.code), std::move(m.mods), true});
        } else if constexpr (std::is_same_v<T, V::Ku>) {
          input(s, inbox, platform::Key{std::move(m.code), std::move(m.mods), false});
        } else if constexpr (std::is_same_v<T, V::Clip>) {
          // Stored first, so the watcher never sends it back.
          s.last_clip_text->set(m.text);
          // set was given the text without a move, so it is still whole here.
          if (s.clip) {
            s.clip->write_clipboard_text(std::move(m.text));
          } else {
            s.platform->set_clipboard_text(m.text);
          }
        } else if constexpr (std::is_same_v<T, V::Chat>) {
          s.events.send(host::SessionEvent{host::SessionEvent::Chat{s.session_id, std::move(m.text)}});
        } else if constexpr (std::is_same_v<T, V::Screen>) {
          post(inbox, M::SelectDisplay{m.id});
        } else if constexpr (std::is_same_v<T, V::Cad>) {
          if (auto done = s.platform->unsupported_action(); !done) TQV_INFO(kTarget, "cad: {}", done.error());
        } else if constexpr (std::is_same_v<T, V::Diag>) {
          post(inbox, M::Diag{});
        } else if constexpr (std::is_same_v<T, V::FilesOffer>) {
          post(inbox, M::FilesOffer{m.id, std::move(m.files)});
        } else if constexpr (std::is_same_v<T, V::FilesGet>) {
          post(inbox, M::FilesGet{m.id, m.ack});
        } else if constexpr (std::is_same_v<T, V::FilesCancel>) {
          post(inbox, M::FilesCancel{m.id});
        } else if constexpr (std::is_same_v<T, V::Recording>) {
          post(inbox, M::Recording{m.on});
        } else if constexpr (std::is_same_v<T, V::ResizeRequest>) {
          post(inbox, M::Resize{m.w, m.h, m.restore});
        } else if constexpr (std::is_same_v<T, V::Displays>) {
          post(inbox, M::Displays{});
        } else if constexpr (std::is_same_v<T, V::SelectDisplay>) {
          // `all` wins over an id: all with id 2 selects every display. With neither, nothing is
          // posted.
          if (m.all) post(inbox, M::SelectDisplay{platform::kAllDisplays});
          else if (m.id) post(inbox, M::SelectDisplay{*m.id});
        } else if constexpr (std::is_same_v<T, V::Wallpaper>) {
          post(inbox, M::Wallpaper{m.hide});
        } else if constexpr (std::is_same_v<T, V::Quality>) {
          // A missing mode becomes Auto here and does not mean "keep the current one"; the limits
          // and scale are passed on as they came.
          post(inbox, M::Quality{Request{m.mode.value_or(records::QualityMode::Auto), m.max_fps, m.max_bitrate, m.scale}});
        }
      },
      msg.body);
}

records::HostMsg displays_msg(SessionShared& s) {
  // Read once, so that `active` and `all` agree even if the display is switched meanwhile: 2 gives
  // active 2 and all false, kAllDisplays gives no active and all true.
  const std::uint32_t active = s.active_display.load();
  records::HostMsg::Displays d;
  for (const auto& screen : s.platform->displays()) d.screens.push_back({screen.id, screen.w, screen.h, screen.name});
  if (active != platform::kAllDisplays) d.active = active;
  d.all = active == platform::kAllDisplays;
  d.all_supported = s.platform->all_displays().has_value();
  return records::HostMsg{std::move(d)};
}

}  // namespace tqv_core::session
