#include "session/task/control_reader.hpp"

#include "async/runtime.hpp"
#include "log/log.hpp"
#include "records/utf8.hpp"
#include "session/task/callbacks.hpp"
#include "session/task/viewer_dispatch.hpp"
#include "session/task/viewer_input.hpp"
#include "webrtc/message_pieces.hpp"

namespace tqv_core::session {

namespace {

constexpr std::string_view kTarget = "tqv_core::session";
using V = records::ViewerMsg;

bool valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = records::utf8_len(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string perm_slot_debug(const std::optional<records::Perm>& perm) {
  return perm ? "Some(" + records::perm_debug(*perm) + ")" : std::string("None");
}

}  // namespace

Gate control_gate(const records::ViewerMsg& msg, const std::optional<records::Perm>& perm) {
  return std::visit(
      [&](const auto& m) -> Gate {
        using T = std::decay_t<decltype(m)>;
        constexpr bool kLogged = std::is_same_v<T, V::Mb> || std::is_same_v<T, V::Wh> || std::is_same_v<T, V::Kd>;
        if constexpr (std::is_same_v<T, V::Hello> || std::is_same_v<T, V::Pake>) {
          return perm ? Gate::Drop : Gate::Admit;
        } else if constexpr (kLogged) {
          return perm && perm->input ? Gate::Admit : Gate::LogRefusal;
        } else if (!perm) {
          return Gate::Drop;
        } else if constexpr (std::is_same_v<T, V::Mm> || std::is_same_v<T, V::Ku> || std::is_same_v<T, V::Cad> ||
                             std::is_same_v<T, V::ResizeRequest> || std::is_same_v<T, V::Wallpaper>) {
          return perm->input ? Gate::Admit : Gate::Drop;
        } else if constexpr (std::is_same_v<T, V::Clip>) {
          return perm->clipboard ? Gate::Admit : Gate::Drop;
        } else if constexpr (std::is_same_v<T, V::FilesOffer>) {
          return perm->files ? Gate::Admit : Gate::RefuseFiles;
        } else if constexpr (std::is_same_v<T, V::Diag>) {
          return perm->diag ? Gate::Admit : Gate::Drop;
        } else {
          // chat, screen, files_get, files_cancel, recording, displays,
          // select_display, quality: later stages decide for themselves.
          return Gate::Admit;
        }
      },
      msg.body);
}

void on_control_payload(SessionShared& s, std::string_view payload, const async::QueueSender<SessionMsg>& inbox) {
  if (!s.dtls_verified.load()) {
    TQV_WARN(kTarget, "sesja {}: wiadomosc przed sprawdzeniem DTLS - pomijam", s.session_id);
    return;
  }
  if (!valid_utf8(payload)) return;
  auto msg = records::ViewerMsg::from_str(payload);
  if (!msg) return;
  const auto perm = s.perm->get();
  switch (control_gate(*msg, perm)) {
    case Gate::Admit:
      dispatch_viewer_msg(s, inbox, std::move(*msg));
      return;
    case Gate::Drop:
      return;
    case Gate::RefuseFiles: {
      const std::uint32_t id = std::get<V::FilesOffer>(msg->body).id;
      TQV_INFO(kTarget, "sesja {}: oferta plikow {} od podgladu odrzucona - brak uprawnienia files", s.session_id, id);
      inbox.send(SessionMsg{SessionMsg::RefuseFiles{id, "no_permission"}});
      return;
    }
    case Gate::LogRefusal:
      // The instant is noted even when info lines are filtered out.
      if (throttle_pass(s, "no_perm", kRefusalLogInterval)) {
        TQV_INFO(kTarget, "sesja {}: wejscie odrzucone - brak uprawnienia (perm {})", s.session_id,
                 perm_slot_debug(perm));
      }
      return;
  }
}

namespace {

// A piece of a long message: the message once whole. Only an authorised
// viewer sends messages that long, so nothing is held for one before.
void on_control_piece(SessionShared& s, webrtc::PieceAssembler& pieces, std::string_view piece,
                      const async::QueueSender<SessionMsg>& inbox) {
  if (!s.dtls_verified.load() || !s.perm->get()) return;
  auto got = pieces.take(piece);
  if (got.dropped) TQV_WARN(kTarget, "sesja {}: dluga wiadomosc od podgladu pominieta - {}", s.session_id, *got.dropped);
  if (got.message) on_control_payload(s, *got.message, inbox);
}

}  // namespace

boost::asio::awaitable<void> on_control_message(SessionSharedPtr shared,
                                                async::QueueReceiver<webrtc::ChannelEvent> events,
                                                async::QueueSender<SessionMsg> inbox) {
  webrtc::PieceAssembler pieces;
  while (auto event = co_await events.recv()) {
    if (auto* text = std::get_if<webrtc::ChannelText>(&*event)) {
      if (webrtc::is_piece(text->text)) on_control_piece(*shared, pieces, text->text, inbox);
      else on_control_payload(*shared, text->text, inbox);
    } else if (auto* binary = std::get_if<webrtc::ChannelBinary>(&*event)) {
      const std::string_view bytes(reinterpret_cast<const char*>(binary->data.data()), binary->data.size());
      on_control_payload(*shared, bytes, inbox);
    } else if (std::holds_alternative<webrtc::ChannelClosed>(*event)) {
      TQV_INFO(kTarget, "sesja {}: kanal control zamkniety", shared->session_id);
      report_session_end(*shared, "closed");
      co_return;
    }
  }
}

void start_control_reader(boost::asio::any_io_executor executor, SessionSharedPtr shared,
                          const webrtc::DataChannelPtr& channel, async::QueueSender<SessionMsg> inbox) {
  auto [tx, rx] = async::make_queue<webrtc::ChannelEvent>();
  channel->set_handler([tx = std::move(tx)](webrtc::ChannelEvent event) { tx.send(std::move(event)); });
  async::spawn(executor, on_control_message(std::move(shared), std::move(rx), std::move(inbox)), "control_reader");
}

}  // namespace tqv_core::session
