/*
 * Maps the logs of outside libraries onto the facade's targets and levels. A category or domain
 * becomes a target whose prefix decides whether is_network_target matches it, and FileLogger drops
 * matching records below warn. The level functions give none for input they do not know.
 */
#include "logfile/targets.hpp"

namespace tqv_core::logfile {

bool is_network_target(std::string_view target) {
  // "ice::gst::nice" matches and so does "icebox", but "tqv_core::ice" does not.
  for (const auto prefix : kNetworkTargetPrefixes) {
    if (target.starts_with(prefix)) return true;
  }
  return false;
}

void forward_library_log(log::Level level, std::string_view target, std::string_view message) {
  // Libraries often end their messages with a line break; the line has its own.
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.remove_suffix(1);
  // The text goes in as an argument, so braces in it are not read as a format.
  log::write(level, target, "{}", message);
}

std::string gst_category_target(std::string_view category) {
  struct Route {
    std::string_view category_prefix;
    std::string_view target_prefix;
  };
  static constexpr std::array<Route, 8> kRoutes{{
      {"webrtc", "webrtc::gst::"},
      {"nice", "ice::gst::"},
      {"ice", "ice::gst::"},
      {"dtls", "dtls::gst::"},
      {"sctp", "sctp::gst::"},
      {"srtp", "rtc::gst::"},
      {"rtcp", "rtc::gst::"},
      {"rtp", "rtc::gst::"},
  }};
  // The first match wins. No prefix in the table begins another, so the order of rows matters only
  // if an overlapping one is added.
  for (const auto& route : kRoutes) {
    if (category.starts_with(route.category_prefix)) {
      return std::string(route.target_prefix) + std::string(category);
    }
  }
  return "gst::" + std::string(category);
}

std::string glib_domain_target(std::string_view domain) {
  if (domain.empty()) return "glib";
  if (domain.starts_with("libnice")) return "ice::glib::" + std::string(domain);
  return "glib::" + std::string(domain);
}

std::optional<log::Level> level_from_gst(int gst_level) {
  switch (gst_level) {
    case 1: return log::Level::Error;
    case 2: return log::Level::Warn;
    case 3: return log::Level::Debug;  // FIXME
    case 4: return log::Level::Info;
    case 5: return log::Level::Debug;
    case 6:                             // LOG
    case 7:                             // TRACE
    case 9: return log::Level::Trace;   // MEMDUMP
    default: return std::nullopt;
  }
}

std::optional<log::Level> gst_record_level(std::string_view category, int gst_level, std::string_view message) {
  auto level = level_from_gst(gst_level);
  // An empty level also differs from warn and is returned as it is.
  if (level != log::Level::Warn) return level;
  // Debug under an sctp target stays out of the file; "error: " lines of other categories remain
  // warn.
  const bool association_end =
      (category == "sctpassociation" && message.starts_with("SCTP event SCTP_COMM_LOST")) ||
      ((category == "sctpenc" || category == "sctpdec") && message.starts_with("error: "));
  return association_end ? log::Level::Debug : level;
}

std::optional<log::Level> level_from_glib(unsigned flags) {
  constexpr unsigned kError = 1u << 2, kCritical = 1u << 3, kWarning = 1u << 4, kMessage = 1u << 5,
                     kInfo = 1u << 6, kDebug = 1u << 7;
  // Flags may be combined, so the most severe is tested first: 0x14, error with warning, gives
  // error.
  if (flags & (kError | kCritical)) return log::Level::Error;
  if (flags & kWarning) return log::Level::Warn;
  if (flags & (kMessage | kInfo)) return log::Level::Info;
  if (flags & kDebug) return log::Level::Debug;
  return std::nullopt;
}

}  // namespace tqv_core::logfile
