// Receiving a 64 MiB host file in 64 KiB chunks: through the command
// dispatcher (clipx_recv_chunk as raw bodies, in process) and from a page
// over a viewer window's web channel (base64 both ways, as the pages send
// it), against writing and hashing the same bytes directly in the same run.
// Prints MB/s and the ratios; targets: dispatcher <= 2x the direct time,
// web channel >= 20 MB/s. The same page loop against a channel object that
// answers at once shows what the channel itself costs.
#include <QWebChannel>

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "bridge_bench.hpp"
#include "clipx/clipx.hpp"
#include "commands/bridge_page/test_pages.hpp"

namespace {

namespace cmd = farlin_remote_lib::commands;
using Clock = std::chrono::steady_clock;
using bridge_bench::js;
using bridge_bench::wait_for;

// The total divides evenly into 1024 chunks. Both receive legs announce the full size before
// sending, so a total that is not a multiple of the chunk would announce more bytes than the loops
// send.
constexpr std::size_t kChunk = 65536;
constexpr std::size_t kTotal = std::size_t{64} << 20;
constexpr std::size_t kChunks = kTotal / kChunk;

// Answers every raw call at once, as the bridge answers a chunk.
class Sink final : public QObject {
  Q_OBJECT
 public:
  // Emits before it returns, so the page's round trip holds the channel and no command work.
  // Method names, argument order and the signal must match what kPageLeg calls, since the same
  // script runs against either object.
  Q_INVOKABLE void invoke(const QString& call_id, const QString&, const QString&) { emit answered(call_id, true, "null"); }
  Q_INVOKABLE void invoke_raw(const QString& call_id, const QString&, const QString&, const QString&) {
    emit answered(call_id, true, "null");
  }
 signals:
  void answered(const QString& call_id, bool ok, const QString& json);
};

// The chunk every leg writes kChunks times: the page makes the same one.
std::string chunk_bytes() {
  // The byte at k is (k * 31 + 7) & 255: 7 at k = 0, 255 at k = 8, 30 at k = 9, repeating every
  // 256 bytes. kPageLeg repeats this formula; change both together, because one digest computed in
  // main ends both transfers.
  std::string out(kChunk, '\0');
  for (std::size_t k = 0; k < kChunk; ++k) out[k] = static_cast<char>((k * 31 + 7) & 255);
  return out;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The clock covers opening, writing, hashing and closing. There is no fsync, so the time does not
// include waiting for the disk.
double direct_write(const std::filesystem::path& file, const std::string& chunk) {
  const auto start = Clock::now();
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  crypto_hash_sha256_state h;
  crypto_hash_sha256_init(&h);
  for (std::size_t k = 0; k < kChunks; ++k) {
    // A failed open also ends here: write on descriptor -1 returns -1, which differs from the
    // chunk size.
    if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) std::abort();
    crypto_hash_sha256_update(&h, reinterpret_cast<const unsigned char*>(chunk.data()), chunk.size());
  }
  ::close(fd);
  (void)farlin_remote_lib::clipx::sha256_hex(h);
  return seconds_since(start);
}

// One call through the dispatcher, answered before it returns (every call
// here is inline but the last, which is waited for).
std::string call(cmd::Dispatcher& d, cmd::Call c) {
  std::mutex m;
  std::condition_variable cv;
  std::optional<std::string> out;
  d.invoke_handler(std::move(c), [&](cmd::Outcome o) {
    std::lock_guard lock(m);
    out = o ? o->body : "error: " + o.error();
    cv.notify_all();
  });
  // The lock is taken after invoke_handler, because an inline answer locks the same mutex on this
  // thread and would deadlock if it were already held. The predicate finds an answer that came
  // before the wait.
  std::unique_lock lock(m);
  cv.wait_for(lock, std::chrono::seconds(30), [&] { return out.has_value(); });
  // A timeout gets the same "error" prefix as a failed outcome, so one test of the text catches
  // both.
  return out.value_or("error: no answer");
}

// For id 1 this gives one file at index 0 with size 67108864; the later calls name the file by
// that id and index.
std::string begin_args(std::uint32_t id) {
  return "{\"id\":" + std::to_string(id) + ",\"files\":[{\"i\":0,\"path\":\"big.bin\",\"size\":" +
         std::to_string(kTotal) + ",\"dir\":false}]}";
}

double through_dispatcher(cmd::Dispatcher& d, const std::string& chunk, const std::string& digest) {
  const auto start = Clock::now();
  call(d, {"clipx_recv_begin", "viewer-dispatch", cmd::Payload::json(begin_args(1)), {}});
  for (std::size_t k = 0; k < kChunks; ++k) {
    // The body is the bare chunk, so the transfer id and file index travel as text headers instead
    // of JSON fields.
    auto r = call(d, {"clipx_recv_chunk", "viewer-dispatch", cmd::Payload::raw(chunk), {{"x-id", "1"}, {"x-i", "0"}}});
    if (r != "null") {
      std::fprintf(stderr, "bench_clipx_recv: chunk %zu: %s\n", k, r.c_str());
      std::exit(1);
    }
  }
  auto end = call(d, {"clipx_recv_file_end", "viewer-dispatch",
                      cmd::Payload::json("{\"id\":1,\"i\":0,\"sha256\":\"" + digest + "\"}"), {}});
  auto done = call(d, {"clipx_recv_done", "viewer-dispatch", cmd::Payload::json("{\"id\":1}"), {}});
  // The file end must answer exactly "null"; the last call may answer other text, so it is tested
  // for the error prefix alone.
  if (end != "null" || done.rfind("error", 0) == 0) {
    std::fprintf(stderr, "bench_clipx_recv: dispatcher end %s, done %s\n", end.c_str(), done.c_str());
    std::exit(1);
  }
  return seconds_since(start);
}

// The page side of the web channel leg, as the pages' native module does
// it: each chunk to base64, one call after the other's answer.
constexpr const char* kPageLeg = R"JS(
window.recvBench = (chunks, size, digest, target) => {
  window.recvResult = null;
  const bridge = window.channelObjects[target];
  const data = new Uint8Array(size);
  for (let k = 0; k < size; k++) data[k] = (k * 31 + 7) & 255;
  const toBase64 = (bytes) => {
    let s = '';
    for (let i = 0; i < bytes.length; i += 0x2000) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x2000));
    return btoa(s);
  };
  let next = 0;
  const waiting = new Map();
  const started = performance.now();
  let encodeMs = 0;
  const finish = (what) => { window.recvResult = { what, ms: performance.now() - started, encodeMs }; };
  bridge.answered.connect((id, ok, json) => {
    const step = waiting.get(id);
    if (step === undefined) return;
    waiting.delete(id);
    if (!ok) return finish('error ' + json);
    step();
  });
  const send = (name, args, then) => { const id = 'b' + next++; waiting.set(id, then); bridge.invoke(id, name, JSON.stringify(args)); };
  const sendRaw = (then) => {
    const id = 'b' + next++;
    waiting.set(id, then);
    const t0 = performance.now();
    const body = toBase64(data);
    encodeMs += performance.now() - t0;
    bridge.invoke_raw(id, 'clipx_recv_chunk', body, JSON.stringify({ 'x-id': '2', 'x-i': '0' }));
  };
  let sent = 0;
  const chunk = () => {
    if (sent === chunks) return send('clipx_recv_file_end', { id: 2, i: 0, sha256: digest },
      () => send('clipx_recv_done', { id: 2 }, () => finish('ok')));
    sent++;
    sendRaw(chunk);
  };
  send('clipx_recv_begin', { id: 2, files: [{ i: 0, path: 'big.bin', size: chunks * size, dir: false }] }, chunk);
};
true;
)JS";

}  // namespace

int main() {
  // sodium_init returns 1 when the library is already set up, so just negative values are
  // failures.
  if (sodium_init() < 0) return 1;
  bridge_bench::Stand stand("bench_clipx_recv");
  if (!stand.ok()) return 1;
  auto* shell = &stand.shell();
  const auto& dir = stand.dir();

  const std::string chunk = chunk_bytes();
  crypto_hash_sha256_state h;
  crypto_hash_sha256_init(&h);
  // The digest covers all 1024 repeats, not one chunk, and is computed here so that its cost stays
  // outside the timed legs.
  for (std::size_t k = 0; k < kChunks; ++k)
    crypto_hash_sha256_update(&h, reinterpret_cast<const unsigned char*>(chunk.data()), chunk.size());
  const std::string digest = farlin_remote_lib::clipx::sha256_hex(h);

  auto* main_window = shell->open_main();
  tqv_test::serve_test_pages(main_window->page()->profile());
  auto* viewer = new farlin_remote_lib::qt::Window(*shell, QStringLiteral("viewer-bench"), main_window->page()->profile());
  Sink sink;
  // Registered before the page loads, because a web channel client learns the objects when it
  // connects and would not find a later one in channelObjects.
  viewer->page()->webChannel()->registerObject(QStringLiteral("sink"), &sink);
  viewer->show();
  if (!stand.load_test_page(viewer)) return 1;
  // Defines recvBench without starting it; the script ends in true so that its result is a plain
  // value.
  js(viewer->page(), kPageLeg);

  // Decimal megabytes: 64 MiB is 67.1 MB, so a leg of 0.5 s prints 134.2 MB/s.
  const double mb = static_cast<double>(kTotal) / 1e6;
  const double direct = direct_write(dir / "direct.bin", chunk);
  const double dispatched = through_dispatcher(stand.dispatcher(), chunk, digest);
  auto page_leg = [&](const char* target) {
    // Returns once the first call is sent. It resets recvResult to null first, so the second leg
    // cannot read the first one's result.
    js(viewer->page(), QStringLiteral("window.recvBench(%1, %2, '%3', '%4')")
                           .arg(kChunks)
                           .arg(kChunk)
                           .arg(QString::fromStdString(digest))
                           .arg(target));
    QVariantMap result;
    // Null converts to an empty map, which keeps the wait going. Each poll also turns the event
    // loop that carries the channel's calls. After five minutes the map is still empty and fails
    // the "ok" test below.
    wait_for([&] {
      result = js(viewer->page(), "window.recvResult").toMap();
      return !result.isEmpty();
    }, 300000);
    if (result.value("what").toString() != "ok") {
      std::fprintf(stderr, "bench_clipx_recv: web channel leg (%s): %s\n", target,
                   result.value("what").toString().toStdString().c_str());
      std::exit(1);
    }
    // Both times come from the page's own clock, so the polling delay here is not counted.
    return std::pair{result.value("ms").toDouble() / 1000, result.value("encodeMs").toDouble() / 1000};
  };
  const auto [channel, encode] = page_leg("bridge");
  const auto [bare, bare_encode] = page_leg("sink");
  const double direct2 = direct_write(dir / "direct2.bin", chunk);
  // The faster direct run is the reference, which makes the ratios stricter: with 0.40 s and 0.32
  // s, a dispatcher time of 0.48 s gives 1.50, not 1.20.
  const double reference = std::min(direct, direct2);

  std::printf("receive 64 MiB in 64 KiB chunks:\n");
  std::printf("  direct write + SHA-256:   %7.3f s  %8.1f MB/s\n", reference, mb / reference);
  std::printf("  through the dispatcher:   %7.3f s  %8.1f MB/s  ratio %.2f x direct (target <= 2)\n", dispatched,
              mb / dispatched, dispatched / reference);
  std::printf("  over the web channel:     %7.3f s  %8.1f MB/s  ratio %.2f x direct (target >= 20 MB/s)\n", channel,
              mb / channel, channel / reference);
  std::printf("    of which the page's base64: %.3f s\n", encode);
  // The last figure divides whole times: 1.2 s over the bridge against 1.0 s for the sink prints
  // 1.20, not 0.20.
  std::printf("  the same page loop, answered at once: %.3f s  %.1f MB/s (base64 %.3f s); the bridge adds %.2f x\n", bare,
              mb / bare, bare_encode, channel / bare);

  // Deleted while the sink, the shell and the stand it was built on still exist; those go when
  // main returns.
  delete viewer;
  // A missed target still exits with 0; the targets are printed for the reader and not enforced.
  return 0;
}

#include "bench_clipx_recv.moc"
