/*
 * Gives profiles their log names and fills in the pixel buffer of a frame that came without one.
 */
#include "media/encoder.hpp"

namespace tqv_core::media {

std::string_view profile_name(H264Profile profile) {
  switch (profile) {
    case H264Profile::ConstrainedBaseline: return "ConstrainedBaseline";
    case H264Profile::Main: return "Main";
    case H264Profile::High: return "High";
  }
  return "ConstrainedBaseline";
}

// The result refers to one of the two arguments, so both must outlive its use.
const I420Frame& resolve_uniform_frame(const I420Frame& frame, I420Frame& storage) {
  if (!frame.data.empty()) return frame;
  storage.width = frame.width;
  storage.height = frame.height;
  storage.captured = frame.captured;
  storage.data.assign(static_cast<size_t>(frame.width * frame.height * 3 / 2), 16);
  return storage;
}

}  // namespace tqv_core::media
