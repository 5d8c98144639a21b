// The clipboard and file commands of the viewer pages: this computer's
// clipboard (text, images, file lists) and the calling window's transfer
// state. Clipboard work of the asynchronous ones runs on the blocking pool;
// file data passes as raw bodies, never as JSON.
#include <chrono>
#include <exception>
#include <span>
#include <thread>

#include "async/runtime.hpp"
#include "clip/png.hpp"
#include "clip/png_lane.hpp"
#include "clip/walk.hpp"
#include "commands/bodies.hpp"
#include "hooks/test_hooks.hpp"
#include "log/log.hpp"
#include "records/json_write.hpp"

namespace farlin_remote_lib::commands {
namespace {

namespace cx = tqv_core::clip;
using tqv_core::async::run_blocking;

// Quotes and escapes the text, so the result is a complete JSON value and can be an answer's whole
// body.
std::string json_text(std::string_view text) {
  std::string out;
  tqv_core::records::write_json_string(out, text);
  return out;
}

// The header of this name (compared without regard to ASCII case).
const std::string* header(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
  // Only the key is folded to lower case, so name must be passed in lower case or it never matches
  // a letter. The first match wins, and the pointer returned is valid only as long as the caller's
  // vector.
  for (const auto& [key, value] : headers) {
    if (key.size() != name.size()) continue;
    bool same = true;
    for (std::size_t k = 0; k < key.size() && same; ++k) {
      char c = key[k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == name[k];
    }
    if (same) return &value;
  }
  return nullptr;
}

// Maps a result without a value onto an answer: success becomes JSON null, and the error text
// passes through unchanged.
Outcome done_or(std::expected<void, std::string> r) {
  if (!r) return fail(std::move(r.error()));
  return Answer::null();
}

// Keeps empty parts: "a;b" gives "a" and "b", "a;" gives "a" and an empty string, and an empty
// value gives one empty string. The result therefore has at least one element.
std::vector<std::string> split_paths(const std::string& value) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t semi = value.find(';', at);
    out.push_back(value.substr(at, semi == std::string::npos ? std::string::npos : semi - at));
    if (semi == std::string::npos) return out;
    at = semi + 1;
  }
}

}  // namespace

Outcome clip_read_cmd(Services& env) {
  auto text = env.clipboard->get_text();
  // Null tells the page that no text was to be had, which stays distinct from a JSON string that
  // is empty.
  if (!text) return Answer::null();
  return Answer::json(json_text(*text));
}

Outcome clip_write_cmd(Services& env, std::string text) { return done_or(env.clipboard->set_text(text)); }

boost::asio::awaitable<Outcome> clipx_files_cmd(App& app, Services& env, std::shared_ptr<clipx::ClipX> x) {
  std::vector<std::string> texts;
  // When the demo variable is set, its semicolon-separated paths stand in for the clipboard, which
  // is then not read at all.
  if (auto demo = hooks::demo_env("TQV_DEMO_OFFER")) {
    texts = split_paths(*demo);
  } else {
    // A clipboard that cannot be read or holds no files offers nothing.
    auto job = [clipboard = env.clipboard] {
      std::vector<std::string> out;
      // Runs on a pool thread with its own share of the clipboard, so it needs nothing from the
      // coroutine's frame or from env.
      if (auto files = clipboard->get_files())
        for (const auto& f : *files) out.push_back(f.string());
      return out;
    };
    try {
      texts = co_await run_blocking(app.runtime.blocking_pool(), std::move(job));
    } catch (const std::exception& e) {
      // An exception thrown by the job comes out of the co_await. It becomes the command's error
      // here, so the page sees its text and not the general "err.unknown".
      co_return fail(e.what());
    }
  }
  auto list = clipx::list_offer(texts);
  // Returns before replace_local, so a list that cannot be built leaves the window's previous
  // local offer in place.
  if (!list) co_return fail(std::move(list.error()));
  std::vector<OfferItem> items;
  items.reserve(list->items.size());
  for (const auto& item : list->items) items.push_back({item.i, item.path, item.size, item.dir});
  // The paths are stored before the answer goes out, so the page never holds the new item numbers
  // while the old paths are still behind them.
  x->replace_local(std::move(list->paths));
  co_return Answer::json(offer_items_json(items));
}

Outcome clipx_read_cmd(std::shared_ptr<clipx::ClipX> x, std::uint64_t i, std::uint64_t offset) {
  auto bytes = x->read(i, offset);
  if (!bytes) return fail(std::move(bytes.error()));
  return Answer::bytes(std::move(*bytes));
}

Outcome clipx_read_sha_cmd(std::shared_ptr<clipx::ClipX> x, std::uint64_t i) {
  auto digest = x->read_sha(i);
  if (!digest) return fail(std::move(digest.error()));
  return Answer::json(json_text(*digest));
}

Outcome clipx_recv_begin_cmd(std::shared_ptr<clipx::ClipX> x, std::uint32_t id, std::vector<OfferItem> files) {
  auto root = clipx::ensure_receive_root();
  // The page gets one fixed word for any failure to provide the receive folder; the cause is not
  // passed on.
  if (!root) return fail("write_error");
  std::vector<clipx::Item> items;
  items.reserve(files.size());
  // files is this function's own copy, so the paths can be moved out of it; its elements are not
  // usable afterwards.
  for (auto& f : files) items.push_back({f.i, std::move(f.path), f.size, f.dir});
  return done_or(x->begin(*root, id, items, std::chrono::system_clock::now()));
}

Outcome clipx_recv_chunk_cmd(std::shared_ptr<clipx::ClipX> x, std::optional<std::string> body,
                             std::vector<std::pair<std::string, std::string>> headers) {
  if (!body) return fail("bad_body");
  const std::string* id_text = header(headers, "x-id");
  const std::string* i_text = header(headers, "x-i");
  // A missing header and one that is not accepted as a number both end up as nullopt, so one check
  // below covers them.
  auto id = id_text ? clipx::header_number(*id_text) : std::nullopt;
  auto i = i_text ? clipx::header_number(*i_text) : std::nullopt;
  // Offer ids are 32 bits: a larger value names no offer, it is no alias of
  // the id it would wrap to.
  if (!id || !i || *id > UINT32_MAX) return fail("bad_body");
  // The test hook delays the write by sleeping on the thread that runs the command, before any of
  // the chunk is stored.
  if (auto slow = hooks::slow_chunk_writes_ms()) std::this_thread::sleep_for(std::chrono::milliseconds(*slow));
  // The cast loses nothing after the range check. Without it, an "x-id" of 4294967296 would arrive
  // here as offer 0.
  return done_or(x->chunk(static_cast<std::uint32_t>(*id), *i, *body));
}

Outcome clipx_recv_file_end_cmd(std::shared_ptr<clipx::ClipX> x, std::uint32_t id, std::uint64_t i,
                                std::string sha256) {
  return done_or(x->file_end(id, i, sha256));
}

Outcome clipx_recv_cancel_cmd(std::shared_ptr<clipx::ClipX> x, std::uint32_t id) {
  // The result of cancelling is not reported: the page gets null whether or not the id was known.
  x->cancel(id);
  return Answer::null();
}

boost::asio::awaitable<Outcome> clipx_recv_done_cmd(App& app, Services& env, std::shared_ptr<clipx::ClipX> x,
                                                    std::uint32_t id) {
  auto finished = x->finish(id);
  if (!finished) co_return fail(std::move(finished.error()));
  // The item list is copied, not moved, because finished is still needed for the folder after the
  // await.
  auto job = [clipboard = env.clipboard, items = finished->top_items] { return clipboard->set_files(items); };
  try {
    auto put = co_await run_blocking(app.runtime.blocking_pool(), std::move(job));
    if (!put) co_return fail(std::move(put.error()));
  } catch (const std::exception& e) {
    co_return fail(e.what());
  }
  // A Linux path may hold bytes that are not UTF-8, which JSON text cannot carry. For such a
  // folder the answer is a readable form and not the exact path.
  co_return Answer::json(json_text(cx::lossy_utf8(finished->folder.native())));
}

Outcome clipx_reveal_cmd(Services& env, std::string dir) {
  auto root = clipx::receive_root_path();
  if (!root) return fail("bad_path");
  // The page's text is resolved against the receive root first, and only the folder that comes
  // back is used below.
  auto folder = clipx::reveal_target(*root, dir);
  if (!folder) return fail(std::move(folder.error()));
  // A folder, shown by the file manager or opened by xdg-open with an
  // argument vector: nothing of the name reaches a shell.
  if (env.file_manager && env.file_manager->available())
    return done_or(env.file_manager->show_folders({file_uri(folder->string())}));
  // Reached when no file manager is available; without a launcher either, there is no way left to
  // show the folder.
  if (!env.launcher) return fail("err.unknown");
  return done_or(env.launcher->launch({tool_path("xdg-open"), folder->string()}));
}

boost::asio::awaitable<Outcome> clipx_image_get_cmd(App& app, Services& env) {
  auto job = [clipboard = env.clipboard] {
    std::string out;
    auto image = clipboard->get_image();
    // Three cases share the empty result: no picture, a picture that cannot be encoded, and a PNG
    // above kMaxImageBytes.
    if (!image) return out;
    auto png = cx::encode_png(*image);
    if (!png || png->size() > clipx::kMaxImageBytes) return out;
    out.assign(png->begin(), png->end());
    return out;
  };
  try {
    co_return Answer::bytes(co_await run_blocking(app.runtime.blocking_pool(), std::move(job)));
  } catch (const std::exception& e) {
    co_return fail(e.what());
  }
}

boost::asio::awaitable<Outcome> clipx_image_set_cmd(App& app, Services& env, std::optional<std::string> body) {
  if (!body) co_return fail("bad_body");
  if (body->size() > clipx::kMaxImageBytes) co_return fail("too_large");
  // A view into body, good only until body is moved into the job below. The job makes a new view
  // of its own bytes, because moving a short string can change where its data lies.
  const std::span<const std::uint8_t> png(reinterpret_cast<const std::uint8_t*>(body->data()), body->size());
  // Dimensions over the limit stop here. If no size can be read, the check is passed over and
  // decode_png reports the error.
  if (auto size = cx::png_size(png); size && !cx::png_size_allowed(*size)) {
    TQV_WARN("farlin_remote_lib::clipx", "pliki: obraz {}x{} od hosta ponad limit - pomijam", size->width, size->height);
    co_return fail("png: image too large");
  }
  // PNG only, within its limits before the decoder allocates; on the lane
  // from the decoding until the picture is on the clipboard, one at a time.
  auto job = [clipboard = env.clipboard, bytes = std::move(*body)]() -> std::expected<void, std::string> {
    auto image = cx::decode_png({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    if (!image) return std::unexpected(image.error());
    return clipboard->set_image(*image);
  };
  try {
    // Suspends until the job's turn on the lane has come and it has run; a decoding or clipboard
    // error comes back as a value, an exception through the catch.
    co_return done_or(co_await cx::png_lane().run(std::move(job)));
  } catch (const std::exception& e) {
    co_return fail(e.what());
  }
}

Outcome clipx_demo_cmd() {
  // Only the presence of the variables counts: one that is set to "0" still reads as true.
  DemoOffer d{hooks::demo_env("TQV_DEMO_OFFER").has_value(), hooks::demo_env("TQV_DEMO_AUTOGET").has_value()};
  return Answer::json(demo_offer_json(d));
}

}  // namespace farlin_remote_lib::commands
