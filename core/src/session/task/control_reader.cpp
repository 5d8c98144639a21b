#include "session/task/control_reader.hpp"

#include "async/runtime.hpp"
#include "log/log.hpp"
#include "records/viewer_msg.hpp"
#include "session/task/callbacks.hpp"

namespace tqv_core::session {

namespace {

constexpr std::string_view kTarget = "tqv_core::session";

boost::asio::awaitable<void> control_reader(SessionSharedPtr shared,
                                            async::QueueReceiver<webrtc::ChannelEvent> events) {
  while (auto event = co_await events.recv()) {
    if (auto* text = std::get_if<webrtc::ChannelText>(&*event)) {
      on_control_text(*shared, text->text);
    } else if (std::holds_alternative<webrtc::ChannelClosed>(*event)) {
      TQV_INFO(kTarget, "sesja {}: kanal control zamkniety", shared->session_id);
      report_session_end(*shared, "closed");
      co_return;
    }
  }
}

}  // namespace

void on_control_text(SessionShared& s, std::string_view text) {
  if (!s.dtls_verified.load()) {
    TQV_WARN(kTarget, "sesja {}: wiadomosc przed sprawdzeniem DTLS - pomijam", s.session_id);
    return;
  }
  auto msg = records::ViewerMsg::from_str(text);
  if (!msg) {
    TQV_DEBUG(kTarget, "sesja {}: nieczytelna wiadomosc: {}", s.session_id, msg.error());
    return;
  }
  if (auto* hello = std::get_if<records::ViewerMsg::Hello>(&msg->body)) {
    if (s.hello_seen.exchange(true)) return;
    auto fps = SessionShared::copy(s.fingerprints_mutex, s.fingerprints);
    auto key = SessionShared::copy(s.viewer_key_mutex, s.viewer_key);
    s.events.send(host::SessionEvent{
        host::SessionEvent::Hello{s.session_id, std::move(fps.first), std::move(fps.second), std::move(key),
                                  hello->pake}});
  }
}

void start_control_reader(boost::asio::any_io_executor executor, SessionSharedPtr shared,
                          const webrtc::DataChannelPtr& channel) {
  auto [tx, rx] = async::make_queue<webrtc::ChannelEvent>();
  channel->set_handler([tx = std::move(tx)](webrtc::ChannelEvent event) { tx.send(std::move(event)); });
  async::spawn(executor, control_reader(std::move(shared), std::move(rx)), "control_reader");
}

void send_host_msg(const SessionShared& s, const webrtc::DataChannelPtr& channel, const std::string& text) {
  if (!channel) return;
  if (auto sent = channel->send_text(text); !sent) {
    TQV_WARN(kTarget, "sesja {}: wysylanie do podgladu nieudane: {}", s.session_id, sent.error());
  }
}

}  // namespace tqv_core::session
