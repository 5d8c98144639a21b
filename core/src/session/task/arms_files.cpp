// File transfers between the viewer and the host.
#include "log/log.hpp"
#include "session/task/running.hpp"

namespace tqv_core::session {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kTarget = "tqv_core::session";
}

// FilesOffer, FilesGet, FilesCancel, CancelTransfer, AnswerFileRequest and
// OwnDeviceFiles; the transfers are not part of the session yet.
asio::awaitable<void> Running::on_files(M::Body& body) {
  TQV_DEBUG(kTarget, "sesja {}: polecenie {} jeszcze nieobslugiwane", s_->session_id, body.index());
  co_return;
}

// Transfers whose permission the change took away end with "revoked".
asio::awaitable<void> Running::stop_revoked_transfers(const records::Perm& perm) {
  if (s_->clip) co_await s_->clip->revoke(perm);
}

}  // namespace tqv_core::session
