#include "media/pump_encoders.hpp"

#include <condition_variable>
#include <mutex>
#include <utility>

#include "log/log.hpp"
#include "media/openh264_encoder.hpp"
#include "media/select_encoder.hpp"

namespace tqv_core::media {

namespace {

constexpr const char* kTarget = "tqv_core::encoder";

// What select() makes of software: the selected encoder's settings.
OpenH264Config selected_config(const EncoderSettings& s) {
  return OpenH264Config{.bitrate = s.bitrate, .fps = s.fps, .max_qp = kSelectedMaxQp};
}

// One software encoder set up ahead for a frame size and rate; the first
// selection of that size and rate takes it.
class Standby {
 public:
  void prepare(const EncoderSettings& s) {
    const auto w = static_cast<uint32_t>(s.width), h = static_cast<uint32_t>(s.height);
    if (s.width != w || s.height != h || !openh264_fits(s.width, s.height)) return;
    {
      std::unique_lock lock(mutex_);
      done_.wait(lock, [this] { return !working_; });
      if (ready_ && ready_->prepared_for(w, h) && ready_->config().bitrate == s.bitrate && ready_->config().fps == s.fps)
        return;
      working_ = true;
      working_size_ = {w, h};
    }
    std::unique_ptr<OpenH264Encoder> made;
    if (auto e = OpenH264Encoder::create(selected_config(s))) {
      if (auto ok = (*e)->prepare(w, h); ok) made = std::move(*e);
      else TQV_DEBUG(kTarget, "koder na zapas {}x{}: {}", w, h, ok.error());
    }
    std::unique_ptr<OpenH264Encoder> replaced;  // freed outside the lock
    {
      std::lock_guard lock(mutex_);
      if (made) replaced = std::exchange(ready_, std::move(made));
      working_ = false;
    }
    done_.notify_all();
  }

  // The prepared encoder for this size and these settings; none when there
  // is none such (it stays for a later selection).
  std::unique_ptr<OpenH264Encoder> take(const EncoderSettings& s) {
    const auto w = static_cast<uint32_t>(s.width), h = static_cast<uint32_t>(s.height);
    std::unique_lock lock(mutex_);
    // One of this size under way is sooner ready than a new one.
    const std::pair<uint32_t, uint32_t> size{w, h};
    done_.wait(lock, [&] { return !working_ || working_size_ != size; });
    if (!ready_ || s.width != w || s.height != h || !ready_->prepared_for(w, h)) return nullptr;
    const OpenH264Config want = selected_config(s), have = ready_->config();
    if (want.bitrate != have.bitrate || want.fps != have.fps || want.max_qp != have.max_qp) return nullptr;
    return std::move(ready_);
  }

  void release() {
    std::unique_ptr<OpenH264Encoder> dropped;  // freed outside the lock
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return !working_; });
    dropped = std::move(ready_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool working_ = false;
  std::pair<uint32_t, uint32_t> working_size_;
  std::unique_ptr<OpenH264Encoder> ready_;
};

class RealEncoders final : public PumpEncoders {
 public:
  std::expected<EncoderPtr, std::string> select(const EncoderSettings& s, bool allow_hw) override {
    auto chosen = select_encoder(s, allow_hw);
    // Software was chosen: the prepared one codes the same, without its set-up.
    if (chosen && (*chosen)->name() == "openh264") {
      if (auto ready = standby_.take(s)) return EncoderPtr(std::move(ready));
    }
    return chosen;
  }
  std::expected<EncoderPtr, std::string> software(uint32_t bitrate, uint32_t fps, uint8_t max_qp) override {
    auto e = OpenH264Encoder::create(bitrate, fps, max_qp);
    if (!e) return std::unexpected(e.error());
    return EncoderPtr(std::move(*e));
  }
  std::expected<EncoderPtr, std::string> refinement(uint32_t bitrate) override {
    auto e = OpenH264Encoder::create(OpenH264Config{.bitrate = bitrate, .fps = 1, .max_qp = 22, .frame_skip = false});
    if (!e) return std::unexpected(e.error());
    return EncoderPtr(std::move(*e));
  }
  void prepare(const EncoderSettings& s) override { standby_.prepare(s); }
  void release_prepared() override { standby_.release(); }

 private:
  Standby standby_;
};

}  // namespace

std::shared_ptr<PumpEncoders> default_pump_encoders() { return std::make_shared<RealEncoders>(); }

}  // namespace tqv_core::media
