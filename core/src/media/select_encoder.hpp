// Choosing the main encoder: the Media Foundation encoder when it proves
// itself by a decodable first frame, else OpenH264 with QP cap 40.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "media/encoder.hpp"

namespace tqv_core::media {

using HwEncoderFactory = std::function<std::expected<EncoderPtr, std::string>(const EncoderSettings&)>;

// The factory of this machine: MfEncoder over the system's transforms.
HwEncoderFactory system_hw_factory();

std::expected<EncoderPtr, std::string> select_encoder(const EncoderSettings& settings, bool allow_hw);
std::expected<EncoderPtr, std::string> select_encoder(const EncoderSettings& settings, bool allow_hw,
                                                      const HwEncoderFactory& hw);

// The self-test frame: every row the same ramp from 0 towards 255, chroma 128.
I420Frame selection_test_frame(uint64_t width, uint64_t height);

// The self-test alone: none when the encoder's first output decodes to a
// picture of the settings' size, else the reason.
std::optional<std::string> self_test(Encoder& encoder, const EncoderSettings& settings);

// The line said once at start on a system without a hardware encoder (the
// system's own selection then falls back without a word per session).
void log_software_encoding();

// TQV_NO_HW switches hardware off only when it is exactly "1".
bool hw_disabled_by_env();
bool hw_disabled_value(const char* value);

// Whether a hardware encoder works here: false when TQV_NO_HW is "1" (read
// every call), else a probe computed once per process. May block for as
// long as creating and testing an encoder takes.
bool hardware_encoder_available();
// The probe itself, on a given factory (not cached).
bool hardware_probe_with(const HwEncoderFactory& hw);
// Whether the process's probe has run (for tests).
bool hardware_probe_computed();

}  // namespace tqv_core::media
