/*
 * Tries a hardware encoder first, proves it by encoding a synthetic picture and decoding the
 * result, and turns to the software encoder on any failure along that way. The caller gets an
 * error only when the software encoder cannot be created either. The public overloads share one
 * selection routine and differ in the factory and in the level at which unusable hardware is
 * logged. The probes run the same selection at a small fixed size and look at the name of the
 * encoder that came back.
 */
#include "media/select_encoder.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "log/log.hpp"
#include "media/h264_decoder.hpp"
#include "media/mf_encoder.hpp"
#include "media/openh264_encoder.hpp"

namespace tqv_core::media {

namespace {
constexpr const char* kTarget = "tqv_core::encoder";
// Lets a caller ask whether the probe has finished without starting it or waiting for it.
std::atomic<bool> g_probe_computed{false};
}  // namespace

HwEncoderFactory system_hw_factory() {
  return [](const EncoderSettings& s) -> std::expected<EncoderPtr, std::string> {
    auto e = MfEncoder::create(s);
    if (!e) return std::unexpected(e.error());
    return EncoderPtr(std::move(*e));
  };
}

I420Frame selection_test_frame(uint64_t width, uint64_t height) {
  I420Frame f;
  f.width = width;
  f.height = height;
  const size_t ys = static_cast<size_t>(width * height);
  // One luma plane, then two chroma planes of a quarter of its size: 640x480 takes 307,200 + 2 x
  // 76,800 = 460,800 bytes. The loop below overwrites only the luma part.
  f.data.assign(ys + 2 * static_cast<size_t>((width / 2) * (height / 2)), 128);
  for (size_t i = 0; i < ys; ++i) f.data[i] = static_cast<uint8_t>(((i % width) * 255) / width);
  return f;
}

std::optional<std::string> self_test(Encoder& encoder, const EncoderSettings& s) {
  I420Frame frame = selection_test_frame(s.width, s.height);
  std::vector<uint8_t> bytes;
  // An encoder may take in several frames before it gives any output, so empty output is no
  // failure until the eighth try. Each try carries a new capture time.
  for (int attempt = 0; attempt < 8 && bytes.empty(); ++attempt) {
    frame.captured = std::chrono::steady_clock::now();
    auto out = encoder.encode(frame, attempt == 0);
    if (!out) return out.error();
    bytes = std::move(out->data);
  }
  if (bytes.empty()) return std::string("koder nie oddal zadnej klatki");
  auto decoder = H264Decoder::create();
  if (!decoder) return decoder.error();
  auto pic = (*decoder)->decode(bytes);
  if (!pic) return fmt::format("dekodowanie: {}", pic.error());
  // Decoding can succeed and still yield no picture; that fails the test too, since the first
  // output must be decodable alone.
  if (!*pic) return std::string("pierwsza klatka nie dekoduje sie (brak SPS/PPS/IDR?)");
  const auto& p = **pic;
  if (static_cast<uint64_t>(p.width) != s.width || static_cast<uint64_t>(p.height) != s.height) {
    return fmt::format("zly rozmiar ({}, {})", p.width, p.height);
  }
  return std::nullopt;
}

namespace {

// The choice itself; a hardware encoder that cannot be used is reported at
// `missing` (this system has none to miss: said once at start instead).
std::expected<EncoderPtr, std::string> select_with(const EncoderSettings& s, bool allow_hw, const HwEncoderFactory& hw,
                                                   log::Level missing) {
  if (allow_hw) {
    std::string reason;
    auto tested = hw(s);
    if (!tested) {
      reason = tested.error();
    } else {
      auto failure = self_test(**tested, s);
      // The tested encoder goes before the second one is created, so that the two do not hold
      // hardware at the same time.
      tested->reset();
      if (!failure) {
        // The stream starts with the first frame of an encoder that has
        // encoded nothing before.
        auto fresh = hw(s);
        // The second creation can fail although the first passed; the reason is then logged and
        // the software encoder takes over.
        if (fresh) return std::move(*fresh);
        reason = fresh.error();
      } else {
        reason = *failure;
      }
    }
    TQV_LOG_AT(missing, kTarget, "Media Foundation niedostepny: {}", reason);
  }
  // Size and profile are not passed on here, only bitrate, frame rate and the fixed QP cap.
  auto soft = OpenH264Encoder::create(s.bitrate, s.fps, kSelectedMaxQp);
  if (!soft) return std::unexpected(soft.error());
  return EncoderPtr(std::move(*soft));
}

}  // namespace

std::expected<EncoderPtr, std::string> select_encoder(const EncoderSettings& settings, bool allow_hw) {
  return select_with(settings, allow_hw, system_hw_factory(), log::Level::Debug);
}

std::expected<EncoderPtr, std::string> select_encoder(const EncoderSettings& s, bool allow_hw,
                                                      const HwEncoderFactory& hw) {
  return select_with(s, allow_hw, hw, log::Level::Warn);
}

void log_software_encoding() {
  TQV_INFO(kTarget, "kodowanie obrazu programowe (OpenH264): w tym systemie nie ma sprzetowego kodera H.264");
}

bool hw_disabled_value(const char* value) { return value != nullptr && std::string_view(value) == "1"; }

bool hw_disabled_by_env() { return hw_disabled_value(std::getenv("TQV_NO_HW")); }

bool hardware_probe_with(const HwEncoderFactory& hw) {
  EncoderSettings s{.width = 640, .height = 480, .bitrate = 1'000'000, .fps = 30, .profile = H264Profile::High};
  auto e = select_encoder(s, true, hw);
  // Success alone proves nothing, because the software fallback succeeds as well; only the name
  // tells them apart, so this literal must match the one the software encoder reports.
  return e && (*e)->name() != "openh264";
}

bool hardware_encoder_available() {
  if (hw_disabled_by_env()) return false;
  // Initialised once, with concurrent first callers waiting for the result. The environment check
  // comes before it, so switching hardware off neither runs the probe nor changes the kept answer.
  static const bool probe = [] {
    EncoderSettings s{.width = 640, .height = 480, .bitrate = 1'000'000, .fps = 30, .profile = H264Profile::High};
    auto e = select_with(s, true, system_hw_factory(), log::Level::Debug);
    bool r = e && (*e)->name() != "openh264";
    g_probe_computed.store(true);
    return r;
  }();
  return probe;
}

bool hardware_probe_computed() { return g_probe_computed.load(); }

}  // namespace tqv_core::media
