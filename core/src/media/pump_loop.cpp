#include "media/pump_loop.hpp"

#include <libyuv/scale.h>

#include <algorithm>

#include "log/log.hpp"
#include "media/convert.hpp"
#include "media/encoder_standby.hpp"
#include "media/openh264_encoder.hpp"

namespace tqv_core::media {

namespace {

constexpr const char* kTarget = "tqv_core::pump";
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A frame held back by the byte budget is looked at this often while the
// budget refills.
constexpr auto kFrameWait = 10ms;
// The longest sleep between passes with nothing timed sooner: only a track
// writer that has gone is noticed no sooner than this.
constexpr auto kIdleWait = 100ms;
constexpr auto kEarly = 4ms;
constexpr auto kHeartbeat = 2s;
constexpr auto kStill = 300ms;
constexpr uint32_t kBoostQp = 22;
constexpr uint8_t kSoftwareOnlyQp = 24;
constexpr uint64_t kRefineMaxW = 3840, kRefineMaxH = 2160;
constexpr auto kScaleWarningEvery = 10s;

bool same_picture(const I420Frame& a, const I420Frame& b) {
  return a.width == b.width && a.height == b.height && a.data.size() == b.data.size() &&
         std::equal(a.data.begin(), a.data.end(), b.data.begin());
}

uint64_t micros(Clock::duration d) {
  if (d.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

}  // namespace

uint32_t boost_bitrate(uint32_t bitrate) {
  const uint64_t product = uint64_t{bitrate} * 3;
  if (product > 0xFFFFFFFFull) return 40'000'000;
  return static_cast<uint32_t>(std::clamp<uint64_t>(product, 8'000'000, 40'000'000));
}

uint32_t sendable(const PumpSettings& s) { return s.send_limit != 0 ? std::min(s.bitrate, s.send_limit) : s.bitrate; }

size_t key_frame_limit(uint32_t bitrate) { return static_cast<size_t>(bitrate * kKeyFrameSeconds / 8); }

std::pair<uint64_t, uint64_t> fit_to_software_limit(uint64_t w, uint64_t h) {
  if (openh264_fits(w, h) || w == 0 || h == 0) return {w, h};
  const uint64_t bw = w >= h ? kOpenH264MaxLong : kOpenH264MaxShort;
  const uint64_t bh = w >= h ? kOpenH264MaxShort : kOpenH264MaxLong;
  uint64_t tw, th;
  if (w * bh > h * bw) {
    tw = bw;
    th = h * bw / w;
  } else {
    th = bh;
    tw = w * bh / h;
  }
  return {std::max<uint64_t>(tw & ~uint64_t{1}, 2), std::max<uint64_t>(th & ~uint64_t{1}, 2)};
}

PumpLoop::PumpLoop(PumpSharedPtr shared, SampleSender sender, H264Profile profile,
                   std::shared_ptr<PumpEncoders> encoders, MonoNow now, bool hw_allowed)
    : shared_(std::move(shared)),
      sender_(std::move(sender)),
      profile_(profile),
      encoders_(std::move(encoders)),
      now_(std::move(now)),
      hw_allowed_(hw_allowed) {
  const auto t = now_();
  last_new_ = t;
  last_encode_ = t - 1s;  // the first frame goes out at once
}

PumpLoop::~PumpLoop() { finish(); }

void PumpLoop::finish() {
  if (finished_) return;
  finished_ = true;
  refine_.reset();
  frame_.reset();
  main_.reset();
  sender_.close();
}

bool PumpLoop::pass() {
  if (finished_) return false;
  // 1. Settings.
  const PumpSettings s = shared_->settings();
  const Clock::duration interval =
      s.fps <= 1 ? Clock::duration(1s) : Clock::duration(std::chrono::microseconds(1'000'000 / s.fps));

  // 2-3. Take a frame; end on stop or when the track writer has gone.
  std::optional<I420Frame> taken = shared_->take_frame(sleep_before_next(interval));
  if (shared_->stopped() || sender_.closed()) return false;

  // 4. New frame. One whose pixels are those of the current frame (a source
  // that sends an unchanged picture again) is no news: encoding it again
  // would only cost, and the still screen's timing goes on.
  if (taken && frame_ && !taken->data.empty() && same_picture(*taken, *frame_)) {
    recycle_frame_buffer(std::move(taken->data));
    taken.reset();
  }
  if (taken) {
    if (frame_) recycle_frame_buffer(std::move(frame_->data));  // the capture converts the next one into it
    frame_ = std::move(taken);
    last_new_ = now_();
    new_frame_ = true;
    boosted_ = false;
  } else if (!frame_) {
    return true;
  }

  // 5. Whether to encode. Under loss the viewer asks for key frames again
  // and again, and each one costs many frames' worth of bits: they are
  // served at most every kKeyframeRequestGap, the flag staying raised.
  const auto now = now_();
  watch_key_requests(now);
  const bool key_request = shared_->key_wanted() && (!main_ || key_request_allowed(now));
  const auto elapsed = std::max(now - last_encode_, Clock::duration::zero());
  const bool heartbeat = elapsed >= kHeartbeat;
  bool due = false, still = false;
  if (new_frame_) {
    due = elapsed + kEarly >= interval;
  } else if (!boosted_) {
    still = now - last_new_ >= kStill;
  }
  // The key frame owed after a discarded sample keeps the frame pacing but
  // not the gap between the viewer's requests.
  const bool owed = key_owed_ && elapsed + kEarly >= interval;
  if (!key_request && !owed && !heartbeat && !due && !still) return true;
  // Keeps the output near its target; a new encoder's first frame always goes.
  over_budget_ = sent_any_ && main_ &&
                 !within_budget(now, sendable(s), key_request || key_owed_ || refined_last_, key_owed_);
  if (over_budget_) return true;

  // 6. Route.
  const uint64_t w = frame_->width, h = frame_->height;
  bool main = true;
  if (!main_ || w != main_w_ || h != main_h_) {
    if (!make_main(s, w, h)) return false;
  } else if (s.software_only) {
    if (main_->name() != "openh264" && !make_main(s, w, h)) return false;
  } else if (main_->name() == "openh264" && hw_allowed_) {
    // Brings hardware back after software-only was switched off.
    if (!make_main(s, w, h)) return false;
  } else {
    main = !(w <= kRefineMaxW && h <= kRefineMaxH && s.refine && sent_any_ && !due &&
             (still || ((key_request || heartbeat) && refined_last_)) && refinement_fits(sendable(s)));
  }

  if (!main && refine_route(s, still, key_request)) return true;
  main_route(s, due, still, key_request);
  return true;
}

std::chrono::milliseconds PumpLoop::sleep_before_next(Clock::duration interval) const {
  // Each timed wake-up costs CPU, so the thread sleeps until the next thing
  // it times: a held frame's encode, the still screen's boost, the
  // heartbeat, an owed key frame or a request held back by the gap. New
  // frames, key requests and stop wake it sooner.
  if (!frame_) return kIdleWait;  // nothing to encode before a frame comes
  if (over_budget_) return kFrameWait;
  const auto now = now_();
  Clock::duration wait = kIdleWait;
  const auto until = [&](Clock::time_point at) { wait = std::min(wait, at - now); };
  if (new_frame_ || key_owed_) until(last_encode_ + interval - kEarly);
  if (!new_frame_ && !boosted_) until(last_new_ + kStill);
  until(last_encode_ + kHeartbeat);
  if (shared_->key_wanted()) {
    if (!main_ || key_request_allowed(now)) return std::chrono::milliseconds::zero();
    until(*last_requested_key_ + kKeyframeRequestGap);
  }
  return std::max(std::chrono::ceil<std::chrono::milliseconds>(wait), std::chrono::milliseconds::zero());
}

bool PumpLoop::make_main(const PumpSettings& s, uint64_t w, uint64_t h) {
  std::expected<EncoderPtr, std::string> made =
      s.software_only ? encoders_->software(s.bitrate, s.fps, kSoftwareOnlyQp)
                      : encoders_->select(EncoderSettings{.width = w, .height = h, .bitrate = s.bitrate, .fps = s.fps,
                                                          .profile = profile_},
                                          hw_allowed_);
  if (claim_) std::exchange(claim_, nullptr)->served();
  if (!made) {
    TQV_ERROR(kTarget, "koder H.264: {}", made.error());
    return false;
  }
  EncoderPtr fresh = std::move(*made);
  TQV_INFO(kTarget, "koder {} {}x{} {}", fresh->name(), w, h, profile_name(profile_));
  if (!s.software_only && hw_allowed_ && fresh->name() == "openh264") {
    // Selection with hardware allowed already fell back: asking again on
    // every pass would repeat the whole self-test and force a key frame
    // each time, so hardware stays off for this session.
    hw_allowed_ = false;
    TQV_INFO(kTarget, "koder sprzetowy niedostepny - do konca sesji programowy");
  }
  EncoderPtr previous;
  shared_->with_stats([&](PumpStats& st) {
    st.encoder = std::string(fresh->name());
    st.width = w;
    st.height = h;
    previous = std::move(main_);
    previous.reset();
  });
  shared_->request_key();
  main_ = std::move(fresh);
  main_w_ = w;
  main_h_ = h;
  applied_.reset();
  sent_any_ = false;
  return true;
}

const I420Frame& PumpLoop::fitted_for_software(const I420Frame& f) {
  // Only the software encoder has a size limit; after a fall-back from
  // hardware, captures may still come at the larger hardware sizes.
  if (main_->name() != "openh264" || openh264_fits(f.width, f.height)) return f;
  const auto [tw, th] = fit_to_software_limit(f.width, f.height);
  const auto now = now_();
  if (!last_scale_warning_ || now - *last_scale_warning_ >= kScaleWarningEvery) {
    last_scale_warning_ = now;
    TQV_WARN(kTarget, "klatka {}x{} ponad limit kodera programowego - skaluje do {}x{}", f.width, f.height, tw, th);
  }
  scaled_.width = tw;
  scaled_.height = th;
  scaled_.captured = f.captured;
  if (f.data.empty()) {
    scaled_.data.clear();  // still a uniform frame
    return scaled_;
  }
  scaled_.data.resize(static_cast<size_t>(tw * th * 3 / 2));
  const int sw = static_cast<int>(f.width), sh = static_cast<int>(f.height);
  const int dw = static_cast<int>(tw), dh = static_cast<int>(th);
  uint8_t* d = scaled_.data.data();
  libyuv::I420Scale(f.y(), sw, f.u(), sw / 2, f.v(), sw / 2, sw, sh, d, dw, d + tw * th, dw / 2,
                    d + tw * th + (tw / 2) * (th / 2), dw / 2, dw, dh, libyuv::kFilterBox);
  return scaled_;
}

void PumpLoop::main_route(const PumpSettings& s, bool due, bool still, bool key_request) {
  Encoder& enc = *main_;
  // 8.1 Apply settings when they changed.
  const Applied want{s.bitrate, s.fps, s.capture_width, s.software_only, s.refine,
                     s.max_qp_on ? std::optional<uint32_t>(s.max_qp) : std::nullopt,
                     key_limited_ ? key_frame_limit(sendable(s)) : 0};
  if (!applied_ || *applied_ != want) {
    enc.set_rate(s.bitrate, s.fps);
    enc.set_max_qp(s.max_qp_on != 0, s.max_qp);
    enc.set_key_limit(want.key_limit);
    applied_ = want;
  }
  // 8.2-8.3: a key frame for any reason serves a raised flag; only one
  // served because of the flag starts the gap.
  const bool force = refined_last_ || !sent_any_ || key_request || key_owed_;
  if (force) shared_->take_key_request();
  if (key_request && !key_owed_ && !refined_last_ && sent_any_) last_requested_key_ = now_();
  if (force) {
    enc.set_max_qp(false, s.max_qp);
  } else if (still) {
    enc.set_rate(boost_bitrate(s.bitrate), 1);
    enc.set_max_qp(true, kBoostQp);
  }
  // 8.4 Encode, timed without the rate changes around it.
  const I420Frame& input = fitted_for_software(*frame_);
  last_encode_ = now_();
  auto result = enc.encode(input, force);
  const auto took = now_() - last_encode_;
  // 8.5
  if (force || still) enc.set_max_qp(s.max_qp_on != 0, s.max_qp);
  if (still) {
    boosted_ = true;
    enc.set_rate(s.bitrate, s.fps);
  }

  if (!result) {
    TQV_WARN(kTarget, "kodowanie klatki ({}): {}", enc.name(), result.error());
    if (hw_allowed_) {
      ++error_count_;
      if (error_count_ > 2) {
        TQV_WARN(kTarget, "koder sprzetowy: {} bledy z rzedu - przechodze na programowy", error_count_);
        hw_allowed_ = false;
      }
      main_.reset();
      shared_->request_key();
    }
  } else if (result->data.empty()) {
    const uint64_t n = shared_->with_stats([](PumpStats& st) { return ++st.empty_streak; });
    if (!sent_any_ && hw_allowed_ && n > 14) {
      TQV_WARN(kTarget, "koder {} nie oddal zadnej klatki ({} prob) - przechodze na programowy", enc.name(), n);
      main_.reset();
      shared_->with_stats([](PumpStats& st) { st.empty_streak = 0; });
      shared_->request_key();
      hw_allowed_ = false;
    }
  } else {
    error_count_ = 0;
    std::vector<uint8_t> data = std::move(result->data);
    const H264QpResult qp = h264_parse(parser_, data);
    shared_->with_stats([&](PumpStats& st) {
      if (qp.found) {
        st.qp_sum += static_cast<uint64_t>(std::max(qp.qp, 0));
        st.qp_count += 1;
        st.qp_min = st.qp_min ? std::min(*st.qp_min, qp.qp) : qp.qp;
        st.qp_max = st.qp_max ? std::max(*st.qp_max, qp.qp) : qp.qp;
        if (still) st.refine_qp = qp.qp;
      }
      st.empty_streak = 0;
      st.frames += 1;
      st.bytes += data.size();
      st.encode_us += micros(took);
    });
    // The encoder may start a key frame of its own (a lower quantiser floor).
    send(std::move(data), due ? frame_->captured : now_(), force || result->key);
    sent_any_ = true;
  }
  refined_last_ = false;
  new_frame_ = false;
}

bool PumpLoop::refine_route(const PumpSettings& s, bool still, bool key_request) {
  const uint64_t w = frame_->width, h = frame_->height;
  if (!refine_ || refine_w_ != w || refine_h_ != h) {
    auto made = encoders_->refinement(boost_bitrate(s.bitrate));
    if (made) {
      refine_ = std::move(*made);
      refine_w_ = w;
      refine_h_ = h;
    } else {
      TQV_WARN(kTarget, "OpenH264 do dosylania: {}", made.error());
      if (!refine_) return false;
    }
  }
  last_encode_ = now_();
  const bool force = still || !refined_last_ || key_request || key_owed_;
  if (force) shared_->take_key_request();
  if (key_request && !key_owed_ && !still && refined_last_) last_requested_key_ = last_encode_;
  auto result = refine_->encode(*frame_, force);
  const auto took = now_() - last_encode_;
  if (result && !result->data.empty()) {
    std::vector<uint8_t> data = std::move(result->data);
    const H264QpResult qp = h264_parse(parser_, data);
    shared_->with_stats([&](PumpStats& st) {
      st.frames += 1;
      st.bytes += data.size();
      st.encode_us += micros(took);
      st.refine_encoder = "openh264";
      if (qp.found) st.refine_qp = qp.qp;
    });
    if (force) refine_key_bytes_ = data.size();
    send(std::move(data), now_(), force);
    refined_last_ = true;
  }
  boosted_ = true;
  sent_any_ = true;
  return true;
}

bool PumpLoop::refinement_fits(uint32_t bitrate) const {
  // The refinement's key frames are made for sharpness, at a fixed low
  // quantiser: on a link that refuses key frames they are lost whole, and
  // the loss takes the target down with it.
  return !key_limited_ || (refine_key_bytes_ != 0 && refine_key_bytes_ <= key_frame_limit(bitrate));
}

bool PumpLoop::key_request_allowed(Clock::time_point now) const {
  return !last_requested_key_ || now < *last_requested_key_ || now - *last_requested_key_ >= kKeyframeRequestGap;
}

bool PumpLoop::within_budget(Clock::time_point now, uint32_t bitrate, bool key, bool needed) {
  // A bucket of one second of the target, filled at kSentFill x the target:
  // over kSentWindow the output stays within (1 + 5 x 1.04) / 5 = 1.24 x the
  // target, without the bursts and stalls of a plain window.
  const double cap = bitrate / 8.0;
  if (!bucket_at_) tokens_ = cap;
  else if (now > *bucket_at_) tokens_ += kSentFill * cap * std::chrono::duration<double>(now - *bucket_at_).count();
  bucket_at_ = now;
  // After a sharp fall the link is already over, its queue full: what the
  // bucket held would go at once on top of it. It starts empty, so that
  // the queue drains at the new rate first.
  if (bitrate < kSharpFall * bucket_rate_) tokens_ = std::min(tokens_, 0.0);
  bucket_rate_ = bitrate;
  tokens_ = std::min(tokens_, cap);
  // A key frame the picture needs goes once the link has had the time for
  // what was sent before; saving up for it beforehand only adds delay.
  if (needed) return tokens_ >= 0;
  // A limited key frame comes within its limit, however large the last one.
  double expected = static_cast<double>(key ? last_key_bytes_ : last_delta_bytes_);
  if (key && key_limited_) expected = std::min(expected, static_cast<double>(key_frame_limit(bitrate)));
  // A frame larger than the bucket goes when the bucket is full.
  return expected > cap ? tokens_ >= cap : tokens_ >= expected;
}

void PumpLoop::watch_key_requests(Clock::time_point now) {
  if (shared_->take_limit_request() && !key_limited_) {
    key_limited_ = true;
    TQV_INFO(kTarget, "klatki kluczowe odrzucane przez lacze - ogranicze ich rozmiar");
  }
  if (key_limited_ || request_after_key_ || !last_key_sent_ || !shared_->key_wanted()) return;
  request_after_key_ = true;
  if (now >= *last_key_sent_ && now - *last_key_sent_ <= kKeyRefusedWithin) {
    if (++key_refusals_ >= kKeyRefusalsForLimit) {
      key_limited_ = true;
      TQV_INFO(kTarget, "klatki kluczowe odrzucane przez lacze - ogranicze ich rozmiar");
    }
  } else {
    key_refusals_ = 0;
  }
}

void PumpLoop::note_sent(size_t bytes, bool key) {
  tokens_ -= static_cast<double>(bytes);
  (key ? last_key_bytes_ : last_delta_bytes_) = bytes;
}

void PumpLoop::send(std::vector<uint8_t> data, Clock::time_point timestamp, bool key) {
  note_sent(data.size(), key);
  if (sender_.try_send(EncodedSample{std::move(data), timestamp}) != SendResult::Sent) {
    shared_->request_key();
    key_owed_ = true;
  } else if (key) {
    key_owed_ = false;
    last_key_sent_ = now_();
    request_after_key_ = false;
  }
}

void pump_loop(PumpSharedPtr shared, SampleSender sender, H264Profile profile,
               std::shared_ptr<PumpEncoders> encoders, MonoNow now, bool hw_allowed,
               std::shared_ptr<StandbyClaim> claim) {
  PumpLoop loop(std::move(shared), std::move(sender), profile, std::move(encoders), std::move(now), hw_allowed);
  loop.serve_on_first_encoder(std::move(claim));
  while (loop.pass()) {
  }
  loop.finish();
}

}  // namespace tqv_core::media
