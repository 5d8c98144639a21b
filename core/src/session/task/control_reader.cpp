/*
 * Reads the viewer's control channel in batches and passes on what the permissions allow. The
 * channel handler only queues events; one coroutine takes them out, joins pieces of long messages,
 * and checks DTLS state, UTF-8, parsing and the gate in that order. Admitted messages enter a
 * batch in which neighbouring moves or wheel turns are merged, and the batch is dispatched in
 * order. The coroutine stops at the close event, which it reports as the session's end, or when
 * another party has set the shared ended flag.
 */
#include "session/task/control_reader.hpp"

#include <algorithm>

#include "async/runtime.hpp"
#include "input/wheel.hpp"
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
    // A zero length marks an invalid sequence; without this exit the index would stand still and
    // the loop would never finish. Empty text counts as valid.
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string perm_slot_debug(const std::optional<records::Perm>& perm) {
  return perm ? "Some(" + records::perm_debug(*perm) + ")" : std::string("None");
}

}  // namespace

// The order of the branches matters: the test for a missing permission stands before the branches
// that dereference it, and the two branches above it handle the empty case themselves.
Gate control_gate(const records::ViewerMsg& msg, const std::optional<records::Perm>& perm) {
  return std::visit(
      [&](const auto& m) -> Gate {
        using T = std::decay_t<decltype(m)>;
        constexpr bool kLogged = std::is_same_v<T, V::Mb> || std::is_same_v<T, V::Wh> || std::is_same_v<T, V::Kd>;
        if constexpr (std::is_same_v<T, V::Hello> || std::is_same_v<T, V::Pake>) {
          return perm ? Gate::Drop : Gate::Admit;
        } else if constexpr (kLogged) {
          // Refused presses, wheel turns and key-downs are logged even when there is no permission
          // at all, whereas moves and key-ups without the input right vanish silently.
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

std::optional<records::ViewerMsg> admit_control_payload(SessionShared& s, std::string_view payload,
                                                        const async::QueueSender<SessionMsg>& inbox) {
  if (!s.dtls_verified.load()) {
    TQV_WARN(kTarget, "sesja {}: wiadomosc przed sprawdzeniem DTLS - pomijam", s.session_id);
    return std::nullopt;
  }
  if (!valid_utf8(payload)) return std::nullopt;
  auto msg = records::ViewerMsg::from_str(payload);
  if (!msg) return std::nullopt;
  // One snapshot serves both the gate and the log line, so the permission shown is the one that
  // caused the refusal.
  const auto perm = s.perm->get();
  switch (control_gate(*msg, perm)) {
    case Gate::Admit:
      return std::move(*msg);
    case Gate::Drop:
      return std::nullopt;
    case Gate::RefuseFiles: {
      const std::uint32_t id = std::get<V::FilesOffer>(msg->body).id;
      TQV_INFO(kTarget, "sesja {}: oferta plikow {} od podgladu odrzucona - brak uprawnienia files", s.session_id, id);
      // The answer to the viewer is left to the session task: this function only puts the refusal,
      // with the offer's id, in its inbox.
      inbox.send(SessionMsg{SessionMsg::RefuseFiles{id, "no_permission"}});
      return std::nullopt;
    }
    case Gate::LogRefusal:
      // The instant is noted even when info lines are filtered out.
      if (throttle_pass(s, "no_perm", kRefusalLogInterval)) {
        TQV_INFO(kTarget, "sesja {}: wejscie odrzucone - brak uprawnienia (perm {})", s.session_id,
                 perm_slot_debug(perm));
      }
      return std::nullopt;
  }
  return std::nullopt;
}

void on_control_payload(SessionShared& s, std::string_view payload, const async::QueueSender<SessionMsg>& inbox) {
  if (auto msg = admit_control_payload(s, payload, inbox)) dispatch_viewer_msg(s, inbox, std::move(*msg));
}

namespace {

// The part of a wheel amount the host would act on: an axis beyond the
// per-event limit (or not a number) is dropped as the injection drops it.
double usable_wheel(double amount) { return input::wheel_amount_usable(amount) ? amount : 0.0; }

// Clamping keeps a merged amount usable. Without it, a long backlog could add up beyond the
// per-event limit, and the whole sum would then be dropped instead of turning the wheel as far as
// one event may.
double sum_wheel(double a, double b) {
  constexpr double kLimit = input::kMaxWheelClicksPerEvent * input::kWheelUnitsPerClick;
  return std::clamp(a + b, -kLimit, kLimit);
}

}  // namespace

bool merge_viewer_input(records::ViewerMsg& last, const records::ViewerMsg& next) {
  if (std::holds_alternative<V::Mm>(last.body) && std::holds_alternative<V::Mm>(next.body)) {
    // Positions replace each other rather than add up: moves to 10 and then to 25 leave just the
    // move to 25.
    last.body = next.body;
    return true;
  }
  auto* a = std::get_if<V::Wh>(&last.body);
  auto* b = std::get_if<V::Wh>(&next.body);
  if (!a || !b) return false;
  // Each axis is cleaned and added on its own, so a bad dx does not cost the dy. With dx 0, dy 1
  // followed by dx NaN, dy 1 the result is dx 0, dy 2, given a limit of at least 2.
  a->dx = sum_wheel(usable_wheel(a->dx), usable_wheel(b->dx));
  a->dy = sum_wheel(usable_wheel(a->dy), usable_wheel(b->dy));
  return true;
}

namespace {

// A piece of a long message: the message once whole. Only an authorised
// viewer sends messages that long, so nothing is held for one before.
std::optional<records::ViewerMsg> admit_control_piece(SessionShared& s, webrtc::PieceAssembler& pieces,
                                                      std::string_view piece,
                                                      const async::QueueSender<SessionMsg>& inbox) {
  // Checked before the assembler sees the piece, because it would otherwise store data. The joined
  // message passes the full check again below, as the permission may have changed since its first
  // piece.
  if (!s.dtls_verified.load() || !s.perm->get()) return std::nullopt;
  auto got = pieces.take(piece);
  if (got.dropped) TQV_WARN(kTarget, "sesja {}: dluga wiadomosc od podgladu pominieta - {}", s.session_id, *got.dropped);
  if (!got.message) return std::nullopt;
  return admit_control_payload(s, *got.message, inbox);
}

}  // namespace

boost::asio::awaitable<void> on_control_message(SessionSharedPtr shared,
                                                async::QueueReceiver<webrtc::ChannelEvent> events,
                                                async::QueueSender<SessionMsg> inbox) {
  // Lives as long as the reader, since the pieces of one message may be spread over several
  // batches.
  webrtc::PieceAssembler pieces;
  std::vector<records::ViewerMsg> batch;
  while (auto first = co_await events.recv()) {
    // Everything that is already waiting is read first, so that a backlog
    // of moves or wheel turns costs one injection instead of thousands.
    std::optional<webrtc::ChannelEvent> event = std::move(first);
    bool closed = false;
    // Counting starts at 1 because the first frame is already in hand. Frames are counted, not
    // batch entries, so a flood of moves that merge into one entry still ends the round at the
    // limit and gets dispatched.
    for (std::size_t frames = 1;; ++frames) {
      std::optional<records::ViewerMsg> msg;
      if (auto* text = std::get_if<webrtc::ChannelText>(&*event)) {
        msg = webrtc::is_piece(text->text) ? admit_control_piece(*shared, pieces, text->text, inbox)
                                           : admit_control_payload(*shared, text->text, inbox);
      } else if (auto* binary = std::get_if<webrtc::ChannelBinary>(&*event)) {
        // The view points into the current event, which stays in place until the next one is
        // assigned at the end of the round; by then the parsed message stands on its own.
        const std::string_view bytes(reinterpret_cast<const char*>(binary->data.data()), binary->data.size());
        msg = admit_control_payload(*shared, bytes, inbox);
      } else if (std::holds_alternative<webrtc::ChannelClosed>(*event)) {
        // Only reading stops here: what was admitted before the close is still dispatched below,
        // and the end is reported after that.
        closed = true;
        break;
      }
      // Only the last entry may absorb a message, which preserves order: move A, move B, press,
      // move C becomes B, press, C. Refused frames leave no entry, so moves on either side of one
      // can still merge.
      if (msg && (batch.empty() || !merge_viewer_input(batch.back(), *msg))) batch.push_back(std::move(*msg));
      if (frames >= kControlBatchFrames) break;
      auto more = events.try_recv();
      if (!more) break;
      event = std::move(*more);
    }
    for (auto& msg : batch) {
      // Tested before each message, because a dispatched message or a peer callback on another
      // thread can end the session midway; the remainder is then discarded.
      if (shared->ended.load()) break;
      dispatch_viewer_msg(*shared, inbox, std::move(msg));
    }
    batch.clear();
    if (closed) {
      TQV_INFO(kTarget, "sesja {}: kanal control zamkniety", shared->session_id);
      report_session_end(*shared, "closed");
      co_return;
    }
    // Whatever else the viewer sent would only be dropped.
    if (shared->ended.load()) co_return;
  }
}

void start_control_reader(boost::asio::any_io_executor executor, SessionSharedPtr shared,
                          const webrtc::DataChannelPtr& channel, async::QueueSender<SessionMsg> inbox) {
  auto [tx, rx] = async::make_queue<webrtc::ChannelEvent>();
  // Installed before the reader is spawned, so events arriving in between wait in the queue. The
  // handler does nothing but enqueue, keeping parsing and dispatch off the thread that delivers
  // the event.
  channel->set_handler([tx = std::move(tx)](webrtc::ChannelEvent event) { tx.send(std::move(event)); });
  async::spawn(executor, on_control_message(std::move(shared), std::move(rx), std::move(inbox)), "control_reader");
}

}  // namespace tqv_core::session
