// Log targets of the network stack, whose chatter is kept out of the file
// below warn, and the routing of libraries' own log output into the facade.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "log/log.hpp"

namespace tqv_core::logfile {

// Targets under which the signalling client logs what the WebSocket library
// (Boost.Beast) and the TLS library (OpenSSL) report, e.g. "beast::ws" or
// "openssl::handshake".
inline constexpr std::string_view kWebSocketLibraryTarget = "beast";
inline constexpr std::string_view kTlsLibraryTarget = "openssl";

// A record whose target begins with one of these is written only at error
// and warn. The test is on bytes, case-sensitive, at the start only.
inline constexpr std::array<std::string_view, 7> kNetworkTargetPrefixes{
    "webrtc", "rtc", "ice", "sctp", "dtls", kWebSocketLibraryTarget, kTlsLibraryTarget};

bool is_network_target(std::string_view target);

// Hands one record of a library's own log output (GStreamer, GLib) to the
// logging facade, so the level and network-target filters apply to it.
// Line breaks at the end of the message are dropped.
void forward_library_log(log::Level level, std::string_view target, std::string_view message);

// The target of a GStreamer debug category. Categories of the WebRTC stack
// land under the network prefixes:
//   webrtc*            -> "webrtc::gst::<category>"  (webrtcbin, webrtcice, ...)
//   nice*, ice*        -> "ice::gst::<category>"     (nice, nicesrc, nicesink)
//   dtls*              -> "dtls::gst::<category>"    (dtlsenc, dtlssrtpdec, ...)
//   sctp*              -> "sctp::gst::<category>"    (sctpenc, sctpassociation, ...)
//   rtp*, rtcp*, srtp* -> "rtc::gst::<category>"     (rtpbin, rtpsession, rtph264pay, ...)
// Any other category becomes "gst::<category>" and is filtered by level only.
std::string gst_category_target(std::string_view category);

// The target of a GLib log domain: libnice's domains ("libnice", "libnice-stun",
// ...) go under "ice::glib::<domain>", others under "glib::<domain>", and an
// empty domain is "glib".
std::string glib_domain_target(std::string_view domain);

// GStreamer's debug levels (GstDebugLevel values) as facade levels: ERROR is
// error, WARNING warn, INFO info, FIXME and DEBUG debug, LOG, TRACE and
// MEMDUMP trace; NONE and unknown values give none.
std::optional<log::Level> level_from_gst(int gst_level);

// The level a GStreamer record is written at: that of level_from_gst, but
// the SCTP elements' own lines when the association ends are debug. The
// viewer's page closes its connection right after its bye, the peer's abort
// reaches the host as "SCTP event SCTP_COMM_LOST received" and the encoder's
// error, whose "error: ..." echo the element writes before posting it. The
// session reports that end itself from the bus (or, on a connection not yet
// verified, the error with its text), so these would only read as a fault.
std::optional<log::Level> gst_record_level(std::string_view category, int gst_level, std::string_view message);

// GLib's log level flags (GLogLevelFlags) as a facade level: ERROR and
// CRITICAL are error, WARNING warn, MESSAGE and INFO info, DEBUG debug.
std::optional<log::Level> level_from_glib(unsigned flags);

}  // namespace tqv_core::logfile
