// A stand-in host for the browser tests: answers one offer read from stdin
// with the WebRTC adapter, streams generated frames encoded with OpenH264,
// echoes data-channel messages and writes every event as one JSON line on
// stdout. Signalling in (one JSON object per line on stdin):
//   {"t":"offer","sdp":...}  {"t":"candidate","candidate":...,"sdpMLineIndex":0}
//   {"t":"stats"}  {"t":"quit"}
// Options: --width N --height N --fps N --relay-only --drop-first N --ice URL [--user U --credential C]
#include <wels/codec_api.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "log/log.hpp"
#include "session/sdp.hpp"
#include "support/json_lines.hpp"
#include "webrtc/peer_connection.hpp"

namespace {

using nlohmann::json;
using namespace tqv_core;
using Clock = std::chrono::steady_clock;
using tqv_test::lines::emit;

// Called from the main thread and from the streamer's thread, so emit has to cope with both at
// once.
void out(const json& j) { emit(j); }

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// The main thread runs everything handed to it, in order, until one says stop.
class Inbox {
 public:
  // The lock ends before the notify, so the woken thread does not run straight into a mutex that
  // is still held.
  void post(std::function<bool()> f) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(f));
    }
    cv_.notify_one();
  }
  // Blocks while the queue is empty; the predicate covers both spurious wake-ups and items posted
  // before the wait began. The item is moved out and returned for the caller to run without the
  // lock, so an item may itself post more work without deadlocking.
  std::function<bool()> take() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return !items_.empty(); });
    auto f = std::move(items_.front());
    items_.pop_front();
    return f;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  // Each item returns true to keep the main loop going and false to end it.
  std::deque<std::function<bool()>> items_;
};

struct Options {
  int width = 640;
  int height = 360;
  int fps = 15;
  bool relay_only = false;
  int drop_first = 0;  // encoded frames thrown away, key frame included: the viewer must ask for one
  webrtc::IceServer ice;
};

// Generates, encodes and sends frames on a thread of its own. The host reaches that thread through
// atomics alone: the stop flag, the two counters and the shared key-frame flag.
class Streamer {
 public:
  Streamer(const Options& o, media::VideoTrackPtr track, std::shared_ptr<std::atomic<bool>> keyframe,
           std::uint32_t ssrc, std::uint8_t pt)
      : o_(o), track_(std::move(track)), keyframe_(std::move(keyframe)), ssrc_(ssrc), pt_(pt) {}
  ~Streamer() { stop(); }

  // To be called once per object: assigning over a thread that is still joinable would terminate
  // the process.
  void start() {
    thread_ = std::thread([this] { run(); });
  }
  // May be called again, as the destructor does, because a joined thread is no longer joinable.
  // The flag is read once per frame, so the join can wait for the current encode and sleep, about
  // 67 ms of sleep at 15 fps.
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int frames() const { return frames_.load(); }
  int keyframes() const { return keyframes_.load(); }

 private:
  void run() {
    ISVCEncoder* enc = nullptr;
    if (WelsCreateSVCEncoder(&enc) != 0 || enc == nullptr) {
      out({{"t", "error"}, {"text", "openh264 create"}});
      return;
    }
    SEncParamBase p{};
    p.iUsageType = SCREEN_CONTENT_REAL_TIME;
    p.fMaxFrameRate = static_cast<float>(o_.fps);
    p.iPicWidth = o_.width;
    p.iPicHeight = o_.height;
    p.iTargetBitrate = 1'500'000;
    if (enc->Initialize(&p) != 0) {
      out({{"t", "error"}, {"text", "openh264 init"}});
      WelsDestroySVCEncoder(enc);
      return;
    }
    // An I420 frame is a full-size Y plane followed by U and V at a quarter of the size each:
    // 640x360 gives 230400 + 57600 + 57600 = 345600 bytes. The layout relies on an even width and
    // height.
    std::vector<std::uint8_t> yuv(static_cast<size_t>(o_.width * o_.height * 3 / 2));
    // The frame rate is a divisor and must be at least 1; 15 fps gives 66666 microseconds.
    const auto period = std::chrono::microseconds(1'000'000 / o_.fps);
    // Pacing uses an absolute deadline moved on by one period per frame, so encoding time does not
    // add up as drift. After a slow frame sleep_until returns at once until the loop has caught
    // up.
    auto next = Clock::now();
    for (int n = 0; !stop_; ++n) {
      // A moving diagonal gradient, so every frame differs.
      for (int y = 0; y < o_.height; ++y)
        for (int x = 0; x < o_.width; ++x) yuv[static_cast<size_t>(y * o_.width + x)] = static_cast<std::uint8_t>(x + y + n * 4);
      // Both chroma planes get one flat value that cycles from 128 to 191.
      std::fill(yuv.begin() + o_.width * o_.height, yuv.end(), static_cast<std::uint8_t>(128 + (n % 64)));
      SSourcePicture pic{};
      pic.iPicWidth = o_.width;
      pic.iPicHeight = o_.height;
      pic.iColorFormat = videoFormatI420;
      pic.iStride[0] = o_.width;
      pic.iStride[1] = pic.iStride[2] = o_.width / 2;
      pic.pData[0] = yuv.data();
      pic.pData[1] = yuv.data() + o_.width * o_.height;
      // V starts after Y and U, at byte 288000 for 640x360.
      pic.pData[2] = pic.pData[1] + o_.width * o_.height / 4;
      // Reads and clears the flag in one step, so a request that arrives during the encode stays
      // set for the next frame. Several requests between two frames yield a single key frame, and
      // the counter counts these forced ones, even if the frame is then dropped.
      if (keyframe_->exchange(false)) {
        enc->ForceIntraFrame(true);
        ++keyframes_;
      }
      SFrameBSInfo info{};
      if (enc->EncodeFrame(&pic, &info) == cmResultSuccess && info.eFrameType != videoFrameTypeSkip) {
        media::VideoSample sample;
        for (int l = 0; l < info.iLayerNum; ++l) {
          const auto& layer = info.sLayerInfo[l];
          int size = 0;
          // The layer's NAL units lie back to back from pBsBuf, so the sum of their lengths is the
          // number of bytes to copy.
          for (int i = 0; i < layer.iNalCount; ++i) size += layer.pNalLengthInByte[i];
          sample.data.insert(sample.data.end(), layer.pBsBuf, layer.pBsBuf + size);
        }
        // Dropping happens after encoding, so the encoder goes on predicting from frames the
        // viewer never got. With 3 to drop, the first frame sent refers to lost ones unless a new
        // key frame was requested. The pacing is repeated here because continue skips the end of
        // the loop.
        if (dropped_ < o_.drop_first) {
          ++dropped_;
          next += period;
          std::this_thread::sleep_until(next);
          continue;
        }
        sample.timestamp = Clock::now();
        sample.duration = period;
        // A failed write is reported and the loop carries on; the frame counter covers successful
        // writes only.
        if (auto r = track_->write_sample(std::move(sample), ssrc_, pt_); !r) {
          out({{"t", "write_error"}, {"text", r.error()}});
        } else {
          ++frames_;
        }
      }
      next += period;
      std::this_thread::sleep_until(next);
    }
    enc->Uninitialize();
    WelsDestroySVCEncoder(enc);
  }

  Options o_;
  media::VideoTrackPtr track_;
  std::shared_ptr<std::atomic<bool>> keyframe_;
  std::uint32_t ssrc_;
  std::uint8_t pt_;
  std::atomic<bool> stop_{false};
  // Touched by the streamer thread alone, so it needs no atomic.
  int dropped_ = 0;
  std::atomic<int> frames_{0};
  std::atomic<int> keyframes_{0};
  std::thread thread_;
};

// Messages from stdin, peer events and channel events all reach this class as inbox items on the
// main thread, which is why its members have no lock.
class Host {
 public:
  Host(Options o, Inbox& inbox) : o_(std::move(o)), inbox_(inbox) {}
  // The streamer goes first: destroying it joins its thread, so nothing writes to the track while
  // the connection closes.
  void shutdown() {
    streamer_.reset();
    if (pc_) pc_->close();
  }

  void handle(const json& msg) {
    const std::string t = msg.value("t", "");
    if (t == "offer") on_offer(msg.value("sdp", ""));
    else if (t == "candidate") on_remote_candidate(msg);
    else if (t == "stats") on_stats();
  }

 private:
  void on_offer(const std::string& sdp) {
    if (pc_) return;  // one offer per connection
    const auto choice = session::choose_h264_payload(sdp).value_or(session::default_h264_choice());
    mid_ = session::first_media_mid(sdp).value_or("0");
    std::mt19937 rng(std::random_device{}());
    ssrc_ = static_cast<std::uint32_t>(rng());
    pt_ = choice.payload_type;
    webrtc::PeerConfig config;
    config.name = "test";
    if (!o_.ice.urls.empty()) config.ice_servers.push_back(o_.ice);
    config.relay_only = o_.relay_only;
    config.payload_type = pt_;
    config.fmtp = choice.fmtp;
    config.ssrc = ssrc_;
    // The callback only posts. Its events run after on_offer has returned, when pc_ is already
    // set.
    auto pc = webrtc::PeerConnection::create(config, [this](webrtc::PeerEvent e) {
      inbox_.post([this, e = std::move(e)]() mutable { on_event(std::move(e)); return true; });
    });
    if (!pc) return fail(pc.error());
    pc_ = std::move(*pc);
    if (auto r = pc_->set_remote_offer(sdp); !r) return fail(r.error());
    // Candidates that came before the offer are handed over once the remote description is in
    // place.
    for (const auto& [mline, cand] : early_candidates_) pc_->add_remote_candidate(mline, cand);
    early_candidates_.clear();
    auto answer = pc_->create_answer();
    if (!answer) return fail(answer.error());
    out({{"t", "answer"}, {"sdp", *answer}, {"payload_type", pt_}, {"profile", session::h264_profile_name(choice.profile)}});
    answered_ = true;
    for (auto& c : held_candidates_) out(c);
    held_candidates_.clear();
  }

  void on_remote_candidate(const json& msg) {
    const std::string cand = msg.value("candidate", "");
    const unsigned mline = msg.value("sdpMLineIndex", 0u);
    if (!pc_) early_candidates_.emplace_back(mline, cand);
    else pc_->add_remote_candidate(mline, cand);
  }

  // Gives no reply before there is a connection; parts that are not available go out as null.
  void on_stats() {
    if (!pc_) return;
    auto raw = pc_->stats_json();
    auto report = pc_->stats();
    json link = nullptr;
    if (const auto feedback = pc_->link_feedback()) {
      link = {{"sent", feedback->sent}, {"received", feedback->received}, {"loss", feedback->loss},
              {"reports", feedback->reports}};
    }
    out({{"t", "stats"},
         {"link", link},
         {"route", report ? session::connection_route(*report) : json(nullptr)},
         {"raw", raw ? *raw : json(nullptr)},
         {"frames", streamer_ ? streamer_->frames() : 0},
         {"keyframes", streamer_ ? streamer_->keyframes() : 0}});
  }

  void on_event(webrtc::PeerEvent e) {
    std::visit([this](auto& ev) { on(ev); }, e);
  }
  void on(webrtc::StateChanged& e) { out({{"t", "state"}, {"state", webrtc::peer_state_name(e.state)}}); }
  void on(webrtc::LocalCandidate& e) {
    // Tagged with the offer's first mid; held until the answer has gone out.
    json c = {{"t", "candidate"}, {"candidate", e.candidate}, {"sdpMid", mid_}, {"sdpMLineIndex", 0}};
    if (answered_) out(c);
    else held_candidates_.push_back(std::move(c));
  }
  void on(webrtc::DtlsVerdict& e) {
    out({{"t", "dtls"}, {"verified", e.verified}, {"detail", e.detail}});
    // The streamer is created once, on the first verified handshake. The flag is set before the
    // thread starts, so its first pass already sees it.
    if (e.verified && pc_ && !streamer_) {
      streamer_ = std::make_unique<Streamer>(o_, pc_->video_track(), pc_->keyframe_flag(), ssrc_, pt_);
      pc_->keyframe_flag()->store(true);  // a new stream starts with a key frame
      streamer_->start();
    }
  }
  void on(webrtc::KeyframeRequested&) { out({{"t", "keyframe"}}); }
  void on(webrtc::LinkOver&) {}
  void on(webrtc::PipelineError& e) { out({{"t", "pipeline_error"}, {"text", e.text}}); }
  void on(webrtc::DataChannelOpened& e) {
    auto channel = e.channel;
    const std::string label = channel->label();
    // Keeps the first channel of each known label and closes the rest. The slot is not cleared
    // when a channel closes, so a later one with the same label is turned away too.
    const bool wanted = (label == "control" && !control_) || (label == "clip-bin" && !clip_);
    out({{"t", "channel"}, {"label", label}, {"kept", wanted}});
    if (!wanted) {
      channel->close();
      return;
    }
    (label == "control" ? control_ : clip_) = channel;
    // A strong pointer inside the channel's own handler would keep the channel alive through
    // itself. If the channel is gone when the item runs, the event is dropped and the loop
    // continues.
    std::weak_ptr<webrtc::DataChannel> weak = channel;
    channel->set_handler([this, weak, label](webrtc::ChannelEvent ev) {
      inbox_.post([weak, label, ev = std::move(ev)]() {
        auto ch = weak.lock();
        if (!ch) return true;
        if (const auto* text = std::get_if<webrtc::ChannelText>(&ev)) {
          out({{"t", "message"}, {"label", label}, {"text", text->text}});
          auto r = ch->send_text("echo:" + text->text);
          if (!r) out({{"t", "send_error"}, {"text", r.error()}});
        } else if (const auto* bin = std::get_if<webrtc::ChannelBinary>(&ev)) {
          out({{"t", "binary"}, {"label", label}, {"size", bin->data.size()}});
          auto r = ch->send_binary(bin->data);
          if (!r) out({{"t", "send_error"}, {"text", r.error()}});
        } else if (std::holds_alternative<webrtc::ChannelClosed>(ev)) {
          out({{"t", "channel_closed"}, {"label", label}});
        }
        return true;
      });
    });
  }

  // Reports the error without ending the process; the main loop keeps taking items.
  void fail(const std::string& text) { out({{"t", "error"}, {"text", text}}); }

  Options o_;
  // Held by reference, so the inbox must outlive the host.
  Inbox& inbox_;
  std::unique_ptr<webrtc::PeerConnection> pc_;
  std::unique_ptr<Streamer> streamer_;
  webrtc::DataChannelPtr control_, clip_;
  std::string mid_ = "0";
  std::uint32_t ssrc_ = 0;
  std::uint8_t pt_ = 0;
  bool answered_ = false;
  std::vector<json> held_candidates_;
  std::vector<std::pair<unsigned, std::string>> early_candidates_;
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  tqv_test::lines::Options opts("tqv_webrtc_test_host");
  opts.number("--width", "N", o.width)
      .number("--height", "N", o.height)
      .number("--fps", "N", o.fps)
      .flag("--relay-only", o.relay_only)
      .number("--drop-first", "N", o.drop_first)
      .texts("--ice", "URL", o.ice.urls)
      .text("--user", "U", o.ice.username)
      .text("--credential", "C", o.ice.credential);
  opts.parse_or_exit(argc, argv);
  // Logs go to stderr because stdout carries the JSON lines.
  tqv_test::lines::log_to_stderr(std::getenv("TQV_TEST_HOST_TRACE") ? log::LevelFilter::Trace : log::LevelFilter::Info);
  if (auto ok = webrtc::ensure_gstreamer(); !ok) {
    out({{"t", "error"}, {"text", ok.error()}});
    return 1;
  }
  const auto warm_start = Clock::now();
  webrtc::warm_up_dtls();
  out({{"t", "ready"}, {"warm_up_ms", ms_since(warm_start)}});

  Inbox inbox;
  Host host(o, inbox);
  {
    // Both callbacks only post, leaving the work to the loop below; the second posts the item that
    // returns false and so ends it.
    tqv_test::lines::StdinReader reader(
        [&inbox, &host](json msg) {
          inbox.post([&host, msg = std::move(msg)] {
            host.handle(msg);
            return true;
          });
        },
        [&inbox] { inbox.post([] { return false; }); });
    // The condition does the work: it takes an item, runs it and tests the result. Items queued
    // behind the stopping one are not run.
    while (inbox.take()()) {
    }
  }
  // Has to be called explicitly, since _Exit runs no destructors.
  host.shutdown();
  out({{"t", "bye"}});
  std::_Exit(0);  // the reader may still sit in getline
}
