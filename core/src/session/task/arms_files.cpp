// File transfers between the viewer and the host.
#include "clip/incoming.hpp"
#include "clip/serve.hpp"
#include "session/task/running.hpp"

namespace tqv_core::session {

namespace asio = boost::asio;

// FilesOffer and FilesGet start their own tasks; the others act here.
asio::awaitable<void> Running::on_files(M::Body& body) {
  if (!s_->clip) co_return;
  const clip::ClipSessionPtr& clip = s_->clip;
  if (auto* m = std::get_if<M::FilesOffer>(&body)) {
    async::spawn(rt_.executor, clip::accept_viewer_offer(clip, m->id, std::move(m->files)), "files_offer");
  } else if (auto* m = std::get_if<M::FilesGet>(&body)) {
    async::spawn(rt_.executor, clip::serve_files_get(clip, m->id, m->ack), "files_get");
  } else if (auto* m = std::get_if<M::FilesCancel>(&body)) {
    co_await clip->cancel(m->id, std::nullopt);
  } else if (auto* m = std::get_if<M::CancelTransfer>(&body)) {
    co_await clip->cancel(m->id, "cancelled_by_host");
  } else if (auto* m = std::get_if<M::AnswerFileRequest>(&body)) {
    clip->answer_request(m->id, m->allow);
  } else if (auto* m = std::get_if<M::OwnDeviceFiles>(&body)) {
    clip->files_without_approval.store(m->allowed);
  }
}

// Transfers whose permission the change took away end with "revoked".
asio::awaitable<void> Running::stop_revoked_transfers(const records::Perm& perm) {
  if (s_->clip) co_await s_->clip->revoke(perm);
}

}  // namespace tqv_core::session
