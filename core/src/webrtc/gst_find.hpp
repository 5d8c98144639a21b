// Elements inside webrtcbin that it does not hand out, found by factory.
#pragma once

#include <vector>

#include "webrtc/gst_ptr.hpp"

namespace tqv_core::webrtc {

// The elements of one factory in `bin`, at any depth.
std::vector<GRef<GstElement>> find_inner(GstElement* bin, const char* factory_name);

}  // namespace tqv_core::webrtc
