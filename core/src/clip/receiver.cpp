#include "clip/receiver.hpp"

#include <cerrno>
#include <cstring>

#include "async/runtime.hpp"
#include "clip/incoming.hpp"
#include "clip/png.hpp"
#include "clip/png_lane.hpp"
#include "clip/send_blob.hpp"
#include "log/log.hpp"
#include "order/safe_relative_path.hpp"

namespace tqv_core::clip {

namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "tqv_core::clipsession";
using records::BinMsg;

// A file blob ended intact: it counts for its offer once, and the offer's
// last file completes it.
asio::awaitable<void> file_arrived(ClipSession& clip, const OpenBlob& blob) {
  if (!blob.offer || !blob.index) co_return;
  std::optional<IncomingOffer> complete;
  {
    std::lock_guard lock(clip.incoming_mutex);
    auto it = clip.incoming.find(*blob.offer);
    if (it == clip.incoming.end()) co_return;  // cancelled meanwhile
    IncomingOffer& offer = it->second;
    if (!offer.arrived.insert(*blob.index).second) co_return;
    if (offer.files_left > 0) --offer.files_left;
    if (offer.files_left == 0) {
      complete = std::move(offer);
      clip.incoming.erase(it);
    }
  }
  if (complete) co_await finish_incoming_offer(clip, *blob.offer, std::move(*complete));
}

asio::awaitable<void> image_arrived(ClipSession& clip, std::vector<std::uint8_t> png) {
  const std::optional<PngSize> size = png_size(png);
  if (size && !png_size_allowed(*size)) {
    TQV_WARN(kTarget, "schowek: obraz {}x{} od podgladu ponad limit - pomijam", size->width, size->height);
    co_return;
  }
  // On the lane from the decoding until the picture is on the clipboard:
  // one decoded picture at a time in the process. The session outlives the
  // wait (this frame holds it).
  auto platform = clip.platform;
  auto* known = &clip.snapshot_image;
  auto put = [platform, known, size, png = std::move(png)]() -> std::expected<PngSize, std::string> {
    // A large picture takes seconds from here to the clipboard.
    if (size) TQV_INFO(kTarget, "schowek: dekodowanie obrazu {}x{} od podgladu", size->width, size->height);
    auto decoded = decode_png(png);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    // Handed to the clipboard as it is: a copy of a large picture takes
    // seconds on a loaded machine.
    auto image = std::make_shared<const platform::ClipboardImage>(std::move(*decoded));
    // Before the clipboard changes, so the watcher does not send it back.
    known->set(image_fingerprint(image->width, image->height, image->bytes));
    const PngSize put_size{image->width, image->height};
    platform->set_clipboard_image_shared(std::move(image));
    return put_size;
  };
  auto put_on = co_await png_lane().run(std::move(put));
  if (!put_on) {
    TQV_WARN(kTarget, "schowek: niepoprawny PNG");
    TQV_DEBUG(kTarget, "schowek: {}", put_on.error());
    co_return;
  }
  TQV_INFO(kTarget, "schowek: obraz {}x{} od podgladu", put_on->width, put_on->height);
}

asio::awaitable<void> finish_blob(ClipSession& clip, OpenBlob blob, const std::string& sha256) {
  // Compared as text: a digest in upper case does not match.
  const bool intact = blob.received == blob.size && blob.digest.finish_hex() == sha256;
  if (auto* image = std::get_if<ImageTarget>(&blob.target)) {
    if (intact && blob.kind == "image") co_await image_arrived(clip, std::move(image->bytes));
  } else if (auto* file = std::get_if<FileTarget>(&blob.target)) {
    if (intact) {
      file->file.file.reset();
      file->file.parent.reset();
      co_await file_arrived(clip, blob);
    } else {
      delete_offer_file(file->file);
      TQV_WARN(kTarget, "schowek: plik {} - zla suma kontrolna albo rozmiar", file->path.string());
      if (blob.offer) co_await clip.cancel(*blob.offer, "checksum");
    }
  }
}

asio::awaitable<void> on_text(ClipSession& clip, std::optional<OpenBlob>& open, std::string_view text) {
  auto msg = BinMsg::from_str(text);
  if (!msg) co_return;
  if (auto* header = std::get_if<BinMsg::Blob>(&msg->body)) {
    if (open) discard_blob(*open);
    open.emplace();
    open->id = header->id;
    open->kind = header->kind;
    open->offer = header->offer;
    open->index = header->i;
    open->size = header->size;
    int failed = 0;
    open->target = open_blob_target(clip, header->kind, header->size, header->offer, header->i, &failed);
    // No room for a file of the offer: the offer would never complete, so
    // it ends here, and the viewer is told why. (A file kept from being
    // made otherwise, by a link put in the folder, goes nowhere.)
    if ((failed == ENOSPC || failed == EDQUOT) && header->offer) {
      TQV_WARN(kTarget, "schowek: oferta {} - plik nie powstal: {}", *header->offer, std::strerror(failed));
      co_await clip.cancel(*header->offer, write_failure_reason(failed));
    }
  } else if (auto* end = std::get_if<BinMsg::BlobEnd>(&msg->body)) {
    if (!open) co_return;
    OpenBlob blob = std::move(*open);
    open.reset();
    // A blob closed under another id never ended intact: nothing of it stays.
    if (blob.id != end->id) {
      discard_blob(blob);
      co_return;
    }
    co_await finish_blob(clip, std::move(blob), end->sha256);
  } else if (auto* abort = std::get_if<BinMsg::BlobAbort>(&msg->body)) {
    if (open && open->id == abort->id) {
      discard_blob(*open);
      open.reset();
    }
  } else if (auto* ack = std::get_if<BinMsg::BlobAck>(&msg->body)) {
    // About a blob the host sends, not one coming in.
    clip.window.acked(ack->id, ack->done);
  }
}

asio::awaitable<void> on_chunk(ClipSession& clip, std::optional<OpenBlob>& open, std::vector<std::uint8_t> chunk) {
  if (!open) co_return;
  OpenBlob& blob = *open;
  if (std::holds_alternative<FileTarget>(blob.target) && !clip.current_perm().files) {
    discard_blob(blob);
    open.reset();
    co_return;
  }
  blob.received += chunk.size();
  if (blob.received > blob.size) {
    TQV_WARN(kTarget, "schowek: blob {} dluzszy niz zapowiedziany", blob.id);
    discard_blob(blob);
    open.reset();
    co_return;
  }
  const std::size_t length = chunk.size();
  blob.digest.update(chunk);
  if (auto* image = std::get_if<ImageTarget>(&blob.target)) {
    image->bytes.insert(image->bytes.end(), chunk.begin(), chunk.end());
  } else if (auto* file = std::get_if<FileTarget>(&blob.target)) {
    const int fd = file->file.file.get();
    auto write = [fd, chunk = std::move(chunk)] { return write_all(fd, chunk); };
    auto written = co_await async::run_blocking(*clip.runtime.blocking, std::move(write));
    if (!written) {
      // A file that cannot be written whole is not kept; the rest of the
      // blob is counted and goes nowhere.
      TQV_WARN(kTarget, "schowek: {}: {}", file->path.string(), std::strerror(written.error()));
      delete_offer_file(file->file);
      blob.target = NoTarget{};
      // The offer cannot complete: it ends now (its folder with it), and
      // the viewer's row says why.
      if (blob.offer) {
        const std::uint32_t offer = *blob.offer;
        co_await clip.cancel(offer, write_failure_reason(written.error()));
        co_return;
      }
    }
  }
  if (blob.offer) add_progress(clip, *blob.offer, length);
}

}  // namespace

std::string write_failure_reason(int error) {
  return error == ENOSPC || error == EDQUOT ? "no_space" : "write_error";
}

BlobTarget open_blob_target(ClipSession& clip, std::string_view kind, std::uint64_t size,
                            std::optional<std::uint32_t> offer, std::optional<std::uint32_t> index,
                            int* create_error) {
  if (create_error) *create_error = 0;
  const records::Perm perm = clip.current_perm();
  if (kind == "file" && perm.files) {
    if (!offer || !index) return NoTarget{};
    std::lock_guard lock(clip.incoming_mutex);
    auto it = clip.incoming.find(*offer);
    if (it == clip.incoming.end()) return NoTarget{};
    const IncomingOffer& incoming = it->second;
    if (*index >= incoming.entries.size() || incoming.arrived.contains(*index)) return NoTarget{};
    const records::FileEntry& entry = incoming.entries[*index];
    if (entry.dir || entry.size != size) return NoTarget{};
    auto relative = order::safe_relative_path(entry.path);
    if (!relative) return NoTarget{};
    auto created = create_offer_file(incoming.folder, *relative);
    if (!created) {
      if (create_error) *create_error = created.error();
      return NoTarget{};
    }
    return FileTarget{incoming.folder / *relative, std::move(*created)};
  }
  if (kind == "image" && size <= kMaxImageBlob && perm.clipboard) {
    ImageTarget image;
    image.bytes.reserve(static_cast<std::size_t>(size));
    return image;
  }
  return NoTarget{};
}

void add_progress(ClipSession& clip, std::uint32_t offer, std::uint64_t bytes) {
  std::optional<std::pair<std::uint64_t, std::uint64_t>> due;  // done, total
  {
    std::lock_guard lock(clip.incoming_mutex);
    auto it = clip.incoming.find(offer);
    if (it == clip.incoming.end()) return;
    IncomingOffer& incoming = it->second;
    incoming.done += bytes;
    const auto now = clip.runtime.clock->now();
    if (now >= incoming.last_progress && now - incoming.last_progress >= kProgressEvery) {
      incoming.last_progress = now;
      due.emplace(incoming.done, incoming.total);
    }
  }
  if (due) clip.push_transfer_event(offer, "to_host", "files", {}, due->first, due->second, "progress");
}

void discard_blob(OpenBlob& blob) {
  if (auto* file = std::get_if<FileTarget>(&blob.target)) delete_offer_file(file->file);
  blob.target = NoTarget{};
  blob.kind.clear();
}

asio::awaitable<void> receive_clip_blobs(ClipSessionPtr clip, ChannelHandlePtr bin) {
  std::optional<OpenBlob> open;
  for (;;) {
    auto msg = co_await bin->next();
    if (!msg || std::holds_alternative<ChannelCloseNotice>(*msg)) break;
    if (auto* text = std::get_if<ChannelTextMessage>(&*msg)) {
      co_await on_text(*clip, open, text->text);
    } else if (auto* chunk = std::get_if<ChannelBinaryMessage>(&*msg)) {
      co_await on_chunk(*clip, open, std::move(chunk->data));
    }
  }
  // No acknowledgement comes any more: a sender waiting for one stops.
  clip->window.close();
  // The channel ended in the middle of a blob: its file is not kept.
  if (open) discard_blob(*open);
}

}  // namespace tqv_core::clip
