/*
 * Installs two callbacks, one for GStreamer's debug log and one for GLib's per-domain log, that
 * translate a record's level and origin and pass it to the core's logger. Both test the level
 * before they touch the text, so a refused record costs little.
 */
#include "webrtc/log_bridge.hpp"

#include <gst/gst.h>

#include <cstdlib>
#include <mutex>

#include "logfile/targets.hpp"

namespace tqv_core::webrtc {

namespace {

void gst_log(GstDebugCategory* category, GstDebugLevel level, const gchar*, const gchar*, gint, GObject*,
             GstDebugMessage* message, gpointer) {
  const auto first = logfile::level_from_gst(static_cast<int>(level));
  // Tested before gst_debug_message_get, which is where GStreamer formats the text.
  if (!first || !log::level_enabled(*first)) return;
  const gchar* text = gst_debug_message_get(message);
  if (text == nullptr) return;
  const gchar* name = gst_debug_category_get_name(category);
  // The level is worked out again from the category and text, so a record that passed the first
  // test can still be dropped here.
  const auto ours = logfile::gst_record_level(name, static_cast<int>(level), text);
  if (!ours || !log::level_enabled(*ours)) return;
  logfile::forward_library_log(*ours, logfile::gst_category_target(name), text);
}

void glib_log(const gchar* domain, GLogLevelFlags flags, const gchar* message, gpointer) {
  const auto ours = logfile::level_from_glib(static_cast<unsigned>(flags));
  if (!ours || !log::level_enabled(*ours) || message == nullptr) return;
  logfile::forward_library_log(*ours, logfile::glib_domain_target(domain ? domain : ""), message);
}

}  // namespace

void install_library_log_bridge() {
  static std::once_flag once;
  std::call_once(once, [] {
    gst_debug_remove_log_function(gst_debug_log_default);
    gst_debug_add_log_function(gst_log, nullptr, nullptr);
    if (std::getenv("GST_DEBUG") == nullptr) gst_debug_set_default_threshold(GST_LEVEL_WARNING);
    // GLib hands a fatal or recursive message only to a handler registered with those bits, so
    // they are added to the level mask.
    constexpr auto levels = GLogLevelFlags(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION);
    for (const char* domain : {"libnice", "libnice-stun", "libnice-verbose", "libnice-socket", "GStreamer",
                               "GStreamer-WebRTC", "GStreamer-SDP", "GStreamer-RTP", "GStreamer-App"}) {
      g_log_set_handler(domain, levels, glib_log, nullptr);
    }
  });
}

}  // namespace tqv_core::webrtc
