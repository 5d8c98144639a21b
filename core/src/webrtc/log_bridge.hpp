// Routes GStreamer's debug log and the GLib logs of the WebRTC libraries
// (libnice, GStreamer) into the core's logging facade under network targets,
// so the file logger keeps only their warnings and errors.
#pragma once

namespace tqv_core::webrtc {

// Installs the bridge once for the process. Unless GST_DEBUG is set the
// GStreamer threshold is warnings, so the bridge costs nothing otherwise.
void install_library_log_bridge();

}  // namespace tqv_core::webrtc
