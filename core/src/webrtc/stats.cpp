/*
 * Turns a GStreamer statistics structure into JSON and then picks typed records out of such JSON.
 * The first half walks fields recursively and keeps every value in some form, while the second
 * reads only the entry types it knows and skips the rest. Missing or wrongly typed fields become
 * empty strings, unspecified values or empty optionals, so a partial report still gives usable
 * records.
 */
#include "webrtc/stats.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "webrtc/gst_ptr.hpp"

namespace tqv_core::webrtc {

namespace {

// Calls structure_to_json for a nested structure, which calls back here for each field. That test
// comes before the switch because a structure is a boxed type and would otherwise end as plain
// text in the default case.
nlohmann::json value_to_json(const GValue* value) {
  const GType type = G_VALUE_TYPE(value);
  if (type == GST_TYPE_STRUCTURE) return structure_to_json(gst_value_get_structure(value));
  switch (G_TYPE_FUNDAMENTAL(type)) {
    case G_TYPE_BOOLEAN: return static_cast<bool>(g_value_get_boolean(value));
    case G_TYPE_INT: return g_value_get_int(value);
    case G_TYPE_UINT: return g_value_get_uint(value);
    case G_TYPE_INT64: return g_value_get_int64(value);
    case G_TYPE_UINT64: return g_value_get_uint64(value);
    case G_TYPE_LONG: return g_value_get_long(value);
    case G_TYPE_ULONG: return g_value_get_ulong(value);
    case G_TYPE_FLOAT: return g_value_get_float(value);
    case G_TYPE_DOUBLE: return g_value_get_double(value);
    case G_TYPE_STRING: {
      const gchar* s = g_value_get_string(value);
      return s ? nlohmann::json(s) : nlohmann::json(nullptr);
    }
    case G_TYPE_ENUM: {
      // The class reference keeps the nick's text valid until it is copied into the JSON, so it is
      // released last. A value the class does not know is kept as its integer.
      GEnumClass* klass = static_cast<GEnumClass*>(g_type_class_ref(type));
      GEnumValue* v = g_enum_get_value(klass, g_value_get_enum(value));
      nlohmann::json out = v ? nlohmann::json(v->value_nick) : nlohmann::json(g_value_get_enum(value));
      g_type_class_unref(klass);
      return out;
    }
    default: break;
  }
  // A type without a case above is kept as GLib's printable form of the value.
  return take_string(g_strdup_value_contents(value));
}

std::string text(const nlohmann::json& entry, const char* key) {
  const auto it = entry.find(key);
  return (it != entry.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

// Accepts both the short and the long spelling of a candidate type; the comparison is
// case-sensitive.
session::CandidateType candidate_type(const std::string& s) {
  using session::CandidateType;
  if (s == "host") return CandidateType::Host;
  if (s == "srflx" || s == "server-reflexive") return CandidateType::Srflx;
  if (s == "prflx" || s == "peer-reflexive") return CandidateType::Prflx;
  if (s == "relay" || s == "relayed") return CandidateType::Relay;
  return CandidateType::Unspecified;
}

session::RelayProtocol relay_protocol(const std::string& s) {
  using session::RelayProtocol;
  if (s == "udp") return RelayProtocol::Udp;
  if (s == "tcp") return RelayProtocol::Tcp;
  if (s == "tls") return RelayProtocol::Tls;
  return RelayProtocol::Unspecified;
}

std::optional<double> number(const nlohmann::json& entry, const char* key) {
  const auto it = entry.find(key);
  if (it == entry.end() || !it->is_number()) return std::nullopt;
  // NaN and infinity count as absent, because callers clamp the result or cast it to an integer,
  // and such a cast is undefined for them.
  const double v = it->get<double>();
  return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
}

// webrtcbin fills "round-trip-time" (seconds) from the receiver report's
// delay fields; 0 means the report held no measurement yet.
session::RemoteInboundRtpStats remote_inbound(const std::string& id, const nlohmann::json& entry) {
  // A missing loss fraction reads as 0, the same as no loss, and a value such as 1.3 is cut to 1.
  session::RemoteInboundRtpStats out{id, std::clamp(number(entry, "fraction-lost").value_or(0), 0.0, 1.0), {}, {}, {}};
  const auto rtt = number(entry, "round-trip-time");
  const auto measurements = number(entry, "round-trip-time-measurements");
  // The measurement counter is optional: 0.045 s without a counter is kept, while 0.045 s with a
  // counter of 0 is left empty.
  if (rtt && *rtt > 0 && (!measurements || *measurements > 0)) out.round_trip_time = rtt;
  // The running totals of the report block (gstreamer's own source stats).
  if (const auto lost = number(entry, "packets-lost")) out.packets_lost = static_cast<std::int64_t>(*lost);
  const auto source = entry.find("gst-rtpsource-stats");
  if (source != entry.end() && source->is_object()) {
    // The target is unsigned, so a negative number is left out instead of being cast.
    if (const auto seq = number(*source, "rb-exthighestseq"); seq && *seq >= 0)
      out.highest_seq = static_cast<std::uint64_t>(*seq);
  }
  return out;
}

}  // namespace

// A null structure gives an empty object, not a JSON null, so callers can look up fields in the
// result directly.
nlohmann::json structure_to_json(const GstStructure* structure) {
  nlohmann::json out = nlohmann::json::object();
  if (structure == nullptr) return out;
  const gint n = gst_structure_n_fields(structure);
  for (gint i = 0; i < n; ++i) {
    const gchar* name = gst_structure_nth_field_name(structure, static_cast<guint>(i));
    out[name] = value_to_json(gst_structure_get_value(structure, name));
  }
  return out;
}

session::StatsReport stats_report_from_json(const nlohmann::json& report) {
  session::StatsReport out;
  if (!report.is_object()) return out;
  for (const auto& [key, entry] : report.items()) {
    if (!entry.is_object()) continue;
    const std::string type = text(entry, "type");
    std::string id = text(entry, "id");
    // The member's key stands in for a missing id, so other entries can still refer to this one.
    if (id.empty()) id = key;
    if (type == "local-candidate" || type == "remote-candidate") {
      out.push_back(session::CandidateStats{id, type == "remote-candidate", candidate_type(text(entry, "candidate-type")),
                                            text(entry, "protocol"), relay_protocol(text(entry, "relay-protocol"))});
    } else if (type == "candidate-pair") {
      const auto nominated = entry.find("nominated");
      // The type is tested before the read because get<bool>() throws on a value that is not a
      // boolean.
      out.push_back(session::CandidatePairStats{id, text(entry, "local-candidate-id"), text(entry, "remote-candidate-id"),
                                                nominated != entry.end() && nominated->is_boolean() && nominated->get<bool>()});
    } else if (type == "remote-inbound-rtp") {
      out.push_back(remote_inbound(id, entry));
    } else if (type == "transport") {
      out.push_back(session::TransportStats{id, text(entry, "selected-candidate-pair-id"), text(entry, "dtls-cipher"),
                                            text(entry, "srtp-cipher"), text(entry, "tls-version")});
    }
  }
  return out;
}

}  // namespace tqv_core::webrtc
