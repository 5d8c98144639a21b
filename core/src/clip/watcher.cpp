#include "clip/watcher.hpp"

#include <exception>
#include <optional>
#include <utility>

#include "async/runtime.hpp"
#include "async/select.hpp"
#include "clip/send_blob.hpp"
#include "clip/walk.hpp"
#include "log/log.hpp"
#include "order/file_selection.hpp"

namespace tqv_core::clip {

namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "tqv_core::clipsession";

// A blocking job whose failure (an exception) only drops its result.
template <typename F, typename R = std::invoke_result_t<F&>>
asio::awaitable<std::optional<R>> try_blocking(const ClipRuntime& rt, F f) {
  try {
    co_return co_await async::run_blocking(*rt.blocking, std::move(f));
  } catch (const std::exception& e) {
    TQV_DEBUG(kTarget, "schowek: zadanie w tle: {}", e.what());
  } catch (...) {
  }
  co_return std::nullopt;
}

// Shared with the clipboard package: a picture that stays on the clipboard
// is looked at every second, and copying it (up to 256 MiB) each time would
// cost more than everything else the watcher does.
struct ReadImage {
  std::shared_ptr<const platform::ClipboardImage> image;
  std::uint64_t fingerprint = 0;
};

asio::awaitable<void> make_offer(ClipSession& clip, const std::vector<std::filesystem::path>& files,
                                 const records::Perm& perm) {
  auto walk_files = [files] { return walk_paths(files); };
  auto walked = co_await try_blocking(clip.runtime, std::move(walk_files));
  if (!walked) co_return;
  if (!*walked) {
    TQV_WARN(kTarget, "schowek: {} pozycji ze schowka hosta nie do wyslania ({})", files.size(), walked->error());
    co_return;
  }
  WalkResult& result = **walked;
  if (result.entries.empty()) {
    TQV_INFO(kTarget, "schowek: {} pozycji ze schowka hosta, ale nic do wyslania (dowiazania / pliki specjalne)",
             files.size());
    co_return;
  }
  const bool needs_approval = !perm.files_from_host;
  const std::uint32_t id = clip.take_id();
  std::uint64_t total = 0;
  for (const auto& e : result.entries) total += e.size;
  {
    HostOffer offer;
    offer.entries = result.entries;
    offer.paths = std::move(result.paths);
    offer.needs_approval = needs_approval;
    std::lock_guard lock(clip.host_offers_mutex);
    clip.host_offers.insert_or_assign(id, std::move(offer));
  }
  TQV_INFO(kTarget, "schowek: oferta {} - {} pozycji, {} B{}", id, result.entries.size(), total,
           needs_approval ? " (bez nazw, za zgoda hosta)" : "");
  const std::string_view state = needs_approval ? "available" : "offered";
  FileSizes pairs = order::collect_file_sizes(result.entries);
  clip.append_record(id, "from_host", state, &pairs, total, 0);
  clip.push_transfer_event(id, "from_host", "files", std::move(pairs), 0, total, state);
  // Without files_from_host the viewer learns neither names, count nor size
  // until the host user approves its request.
  records::HostMsg msg{needs_approval ? records::HostMsg::FilesOffer{id, {}, 0, true}
                                      : records::HostMsg::FilesOffer{id, std::move(result.entries), total, false}};
  co_await clip.send_control(msg);
}

asio::awaitable<void> send_image(ClipSession& clip, const WatchShared& shared) {
  if (!clip.current_perm().clipboard) co_return;
  auto platform = clip.platform;
  auto read = [platform]() -> std::optional<ReadImage> {
    auto image = platform->clipboard_image_shared();
    if (!image) return std::nullopt;
    const std::uint64_t fp = image_fingerprint(image->width, image->height, image->bytes);
    return ReadImage{std::move(image), fp};
  };
  auto read_result = co_await try_blocking(clip.runtime, std::move(read));
  if (!read_result || !*read_result) co_return;
  ReadImage& got = **read_result;
  // Stored before anything is sent: an image that fails below is not retried.
  const bool is_new = clip.snapshot_image.with([&](std::optional<std::uint64_t>& stored) {
    if (stored && *stored == got.fingerprint) return false;
    stored = got.fingerprint;
    return true;
  });
  if (!is_new) co_return;

  auto encoder = shared.encode;
  auto encode = [encoder, image = std::move(got.image)] { return encoder(*image); };
  auto png = co_await try_blocking(clip.runtime, std::move(encode));
  if (!png || !*png) co_return;
  const std::size_t size = (*png)->size();
  if (size > kMaxImagePng) {
    TQV_INFO(kTarget, "schowek: obraz {} B ponad limit - pomijam", size);
    co_return;
  }
  auto source = memory_source(std::move(**png));
  auto sent = co_await send_blob(clip, "image", size, std::nullopt, std::nullopt, *source, nullptr, nullptr);
  if (!sent) TQV_DEBUG(kTarget, "schowek: wysylanie obrazu: {}", sent.error());
}

}  // namespace

asio::awaitable<void> watch_cycle(const ChannelHandlePtr& control, const WatchShared& shared) {
  ClipSession& clip = *shared.clip;
  const records::Perm offer_perm = clip.current_perm();
  auto platform = clip.platform;

  // The count after the list: it then covers the copy the list came from.
  auto read_files = [platform] {
    auto files = platform->clipboard_files();
    return std::make_pair(std::move(files), platform->clipboard_takes());
  };
  auto listed = co_await try_blocking(clip.runtime, std::move(read_files));
  std::vector<std::filesystem::path> files;
  bool copied_anew = false;
  if (listed) {
    // Without a count the package could not tell just now (its GUI thread
    // did not answer), and a count had at hand might miss the copy this
    // list came from: the next look would count that copy again. The next
    // look decides instead (also for a list that failed to read meanwhile).
    const std::optional<std::uint64_t> takes = listed->second;
    if (!takes) co_return;
    files = std::move(listed->first);
    copied_anew = clip.snapshot_takes.with([&](std::optional<std::uint64_t>& stored) {
      const bool anew = stored && *stored != *takes;
      stored = takes;
      return anew;
    });
  }
  if (!files.empty()) {
    // Paths compare component by component; the same list copied again by
    // another program is a change as well.
    const bool changed = clip.snapshot_files.with([&](std::vector<std::filesystem::path>& snapshot) {
      const bool differs = snapshot != files;
      snapshot = files;
      return differs;
    }) || copied_anew;
    if (changed && (offer_perm.files_from_host || offer_perm.clipboard || offer_perm.files)) {
      co_await make_offer(clip, files, offer_perm);
    }
    co_return;  // files on the clipboard: text and image are not looked at
  }
  // Copying the same files again later is then a change.
  clip.snapshot_files.set({});

  const auto perm = clip.perm->get();
  if (!perm || !perm->clipboard) co_return;
  // A viewer's text is the known one as soon as it comes, before its write
  // reaches the clipboard: a read that overlapped a write may still hold
  // the text the write replaces, which is no change of the host's (taken
  // as one, it went to the viewer, and the viewer's own text after it).
  const auto before = clip.write_count();
  auto read_text = [platform] { return platform->clipboard_text(); };
  auto text = co_await try_blocking(clip.runtime, std::move(read_text));
  if (!text) co_return;
  if (!ClipSession::WriteCount::none_between(before, clip.write_count())) co_return;
  if (*text) {
    const std::string& now = **text;
    const bool is_new = shared.last_clip_text->with([&](std::optional<std::string>& last) {
      if (last && *last == now) return false;
      last = now;
      return true;
    });
    if (!is_new) co_return;
    if (control) {
      std::string msg = records::HostMsg{records::HostMsg::Clip{now}}.serialize();
      (void)co_await control->send_text(std::move(msg));
    }
    co_return;  // a text was there: the image is not looked at
  }
  co_await send_image(clip, shared);
}

asio::awaitable<void> watch_host_clipboard(ChannelHandlePtr control, WatchShared shared) {
  async::Interval tick(*shared.clip->runtime.clock, kWatchPeriod, shared.clip->runtime.clock->now());
  for (;;) {
    // The end wakes the wait: a session's end waits for its watchers.
    if (shared.ended.get()) co_return;
    if (co_await async::select(shared.ended, tick) == 0) co_return;
    tick.consume();
    co_await watch_cycle(control, shared);
  }
}

}  // namespace tqv_core::clip
