/*
 * Carries one viewer request for a host offer from the lookup to the final report. serve_files_get
 * copies the offer, checks the permission, lets ask_host get the host user's answer where one is
 * needed, then sends the files one after another through send_blob with one progress count for
 * them all. ask_host leaves the sending half of a one-shot in clip.requests and waits on the other
 * half, so an answer needs only the id to find it. The first file that cannot be opened or sent
 * ends the whole request.
 */
#include "clip/serve.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "async/select.hpp"
#include "clip/send_blob.hpp"
#include "log/log.hpp"
#include "order/file_selection.hpp"

namespace tqv_core::clip {

namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "tqv_core::clipsession";
constexpr std::string_view kDir = "from_host";

// The host user's answer: none when the files may go, else the reason.
asio::awaitable<std::optional<std::string>> ask_host(ClipSession& clip, std::uint32_t id, const HostOffer& offer,
                                                     std::uint64_t total) {
  auto [answer_tx, answer_rx] = async::make_oneshot<bool>();
  {
    // A request already waiting under this id is replaced; its sender goes
    // (after the lock), so that request ends as refused.
    async::OneShotSender<bool> replaced;
    {
      std::lock_guard lock(clip.requests_mutex);
      auto& slot = clip.requests[id];
      replaced = std::exchange(slot, std::move(answer_tx));
    }
  }
  // The sender is in its slot before the application hears of the request, so even an immediate
  // answer finds it.
  clip.push_transfer_event(id, std::string(kDir), "files", order::collect_file_sizes(offer.entries), 0, total,
                           "request");
  const records::HostMsg waiting{records::HostMsg::Xfer{id, std::string(kDir), {}, total, 0, "awaiting_host"}};
  co_await clip.send_control(waiting);

  async::Deadline deadline(*clip.runtime.clock, clip.runtime.clock->now() + kHostAnswerLimit);
  std::optional<bool> answer;
  bool timed_out = false;
  for (;;) {
    // The answer is looked at before the deadline, so one that arrives together with the timeout
    // still counts. Closed means the sender went away unused: answer stays empty and the request
    // ends as refused. The select below only wakes the loop; what happened is found out here.
    auto got = answer_rx.try_recv();
    if (got) {
      answer = *got;
      break;
    }
    if (got.error() == async::RecvError::Closed) break;
    if (deadline.ready()) {
      timed_out = true;
      break;
    }
    co_await async::select(answer_rx, deadline);
  }
  {
    // Whatever waits under the id now goes too, so a late answer finds nothing.
    async::OneShotSender<bool> left;
    {
      std::lock_guard lock(clip.requests_mutex);
      if (auto it = clip.requests.find(id); it != clip.requests.end()) {
        left = std::move(it->second);
        clip.requests.erase(it);
      }
    }
  }
  if (timed_out) co_return "timeout";
  if (!answer || !*answer) co_return "denied_by_host";
  // Things may have changed during the wait, so the cancel flag and the permission are read again.
  // For an offer that needs approval the host's yes stands in for the permission.
  if (offer.cancel->load() || (!offer.needs_approval && !clip.current_perm().files_from_host))
    co_return "denied_by_host";
  TQV_INFO(kTarget, "schowek: host zgodzil sie na pobranie oferty {}", id);
  co_return std::nullopt;
}

// Until the blobs sent are handed on by the stack, at most kBinFlushLimit.
asio::awaitable<void> wait_bin_flushed(ClipSession& clip) {
  ChannelHandlePtr bin = clip.bin();
  if (!bin) co_return;
  async::Clock& clock = *clip.runtime.clock;
  // When the time runs out the wait just ends and the caller goes on to "files_done", so a stuck
  // channel cannot hold the task forever.
  const auto until = clock.now() + kBinFlushLimit;
  while (bin->buffered_amount() > 0 && clock.now() < until) co_await async::sleep_for(clock, kBinFlushPoll);
}

}  // namespace

asio::awaitable<void> serve_files_get(ClipSessionPtr clip, std::uint32_t id, bool acked) {
  std::optional<HostOffer> offer;
  {
    // Copied, because the lock must not be held across the co_awaits below and the map may change
    // meanwhile.
    std::lock_guard lock(clip->host_offers_mutex);
    if (auto it = clip->host_offers.find(id); it != clip->host_offers.end()) offer = it->second;
  }
  if (!offer) {
    TQV_INFO(kTarget, "schowek: files_get {} - nieznana oferta (schowek hosta sie zmienil?)", id);
    const records::HostMsg unknown{records::HostMsg::FilesCancel{id, "unknown_offer"}};
    co_await clip->send_control(unknown);
    co_return;
  }
  // An offer that needs approval passes this check without the permission, because the host user
  // is asked about it below.
  if (!offer->needs_approval && !clip->current_perm().files_from_host) {
    TQV_INFO(kTarget, "schowek: files_get {} - brak uprawnienia files_from_host", id);
    const records::HostMsg refused{records::HostMsg::FilesCancel{id, "no_permission"}};
    co_await clip->send_control(refused);
    co_return;
  }
  TQV_INFO(kTarget, "schowek: podglad prosi o oferte {}{}", id,
           offer->needs_approval ? " (bez uprawnienia - pytam hosta)" : "");
  std::uint64_t total = 0;
  for (const auto& e : offer->entries) total += e.size;

  // The question is skipped only when the offer needs no approval and files_without_approval is
  // set; either one alone is not enough.
  if (offer->needs_approval || !clip->files_without_approval.load()) {
    auto refusal = co_await ask_host(*clip, id, *offer, total);
    if (refusal) {
      TQV_INFO(kTarget, "schowek: pobranie oferty {} odrzucone ({})", id, *refusal);
      // The record and the application get "denied" for a timeout too; the exact reason goes to
      // the viewer in FilesCancel.
      clip->append_record(id, kDir, "denied", nullptr, total, 0);
      clip->push_transfer_event(id, kDir, "files", {}, 0, total, "denied");
      const records::HostMsg refused{records::HostMsg::FilesCancel{id, *refusal}};
      co_await clip->send_control(refused);
      co_return;
    }
  }

  // The last event time starts at now, so the first progress event comes after 250 ms at the
  // earliest and a quick transfer may have none.
  BlobProgress progress{id, total, 0, clip->runtime.clock->now()};
  co_await clip->report_transfer(id, kDir, "start", offer->entries, 0, total);
  const std::size_t count = std::min(offer->entries.size(), offer->paths.size());
  for (std::size_t k = 0; k < count; ++k) {
    const auto& path = offer->paths[k];
    if (!path) continue;  // a folder: its files are entries of their own
    const records::FileEntry& entry = offer->entries[k];
    // The entry's size is both the read limit here and the size in the blob header: a file that
    // grew from 1,000 to 1,500 bytes still sends 1,000.
    auto source = open_file_source(*path, clip->runtime, entry.size);
    if (!source) {
      TQV_WARN(kTarget, "schowek: {}: {}", path->string(), source.error());
      const records::HostMsg unreadable{records::HostMsg::FilesCancel{id, "read_error"}};
      co_await clip->send_control(unreadable);
      co_await clip->report_transfer(id, kDir, "error", offer->entries, progress.done, total);
      co_return;
    }
    auto sent = co_await send_blob(*clip, "file", entry.size, id, entry.i, **source, offer->cancel.get(), &progress,
                                acked);
    // Closes this file before the outcome is reported or the next one is opened, so the request
    // holds one file open at a time.
    source->reset();
    if (!sent) {
      // send_blob tells a cancel from other failures by this text alone, so the two places must
      // keep the same word.
      const std::string_view state = sent.error() == "cancelled" ? "cancelled" : "error";
      TQV_INFO(kTarget, "schowek: oferta {} przerwana ({})", id, sent.error());
      co_await clip->report_transfer(id, kDir, state, offer->entries, progress.done, total);
      co_return;
    }
  }
  co_await wait_bin_flushed(*clip);
  const records::HostMsg done{records::HostMsg::FilesDone{id}};
  co_await clip->send_control(done);
  co_await clip->report_transfer(id, kDir, "done", offer->entries, total, total);
}

}  // namespace tqv_core::clip
