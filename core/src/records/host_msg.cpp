/*
 * Turns a host message into compact JSON text. HostMsg::serialize visits the variant body with a
 * Writer bound to the output string, and the overload for the held alternative opens an object,
 * writes its tag under "t" and then appends its fields in a fixed order. The Json and Stats
 * alternatives bypass that frame and write their ready-made value directly. Everything is appended
 * to the one string the caller owns, so nested lists and objects are written in place, and each
 * must be closed before the next key is started.
 */
#include "records/host_msg.hpp"

#include "records/fields.hpp"

namespace tqv_core::records {
namespace {

void write_tag(ObjectWriter& w, std::string_view tag) { write_str_field(w, "t", tag); }

// The visitor for HostMsg::Body. std::visit needs a call operator for each alternative of the
// variant, so an alternative added in the header without an overload here does not compile.
struct Writer {
  std::string& out;

  // Every tagged variant: "{", "t", its fields, "}".
  template <typename F>
  void tagged(std::string_view tag, F&& fields) const {
    // The constructor appends "{", and the tag is written before the callback runs, so "t" is the
    // first key and each later field gets its comma. A message without fields, such as Updating,
    // comes out as {"t":"updating"}.
    ObjectWriter w(out);
    write_tag(w, tag);
    fields(w);
    w.finish();
  }

  void operator()(const HostMsg::Waiting& m) const {
    tagged("waiting", [&](ObjectWriter& w) {
      // With no reason the key is left out altogether instead of being written as null.
      if (m.reason) write_str_field(w, "reason", *m.reason);
    });
  }
  void operator()(const HostMsg::AuthOk& m) const {
    tagged("auth_ok", [&](ObjectWriter& w) {
      write_perm_field(w, "perm", m.perm);
      write_screens_field(w, m.screens);
      // A plain number here, so this message cannot say that no single display is active; Displays
      // can, through write_active_field.
      write_u32_field(w, "active", m.active);
      // Testing the optional first keeps the key out of the object when there is no confirmation.
      if (m.pake_confirm) write_opt_str_field(w, "pake_confirm", m.pake_confirm);
    });
  }
  void operator()(const HostMsg::AuthDenied& m) const {
    tagged("auth_denied", [&](ObjectWriter& w) { write_str_field(w, "reason", m.reason); });
  }
  void operator()(const HostMsg::Perm& m) const {
    tagged("perm", [&](ObjectWriter& w) { write_perm_field(w, "perm", m.perm); });
  }
  void operator()(const HostMsg::Clip& m) const {
    tagged("clip", [&](ObjectWriter& w) { write_str_field(w, "text", m.text); });
  }
  void operator()(const HostMsg::Chat& m) const {
    tagged("chat", [&](ObjectWriter& w) { write_str_field(w, "text", m.text); });
  }
  void operator()(const HostMsg::DiagReport& m) const {
    tagged("diag_report", [&](ObjectWriter& w) { write_value_field(w, "data", m.data); });
  }
  void operator()(const HostMsg::Caps& m) const {
    tagged("caps", [&](ObjectWriter& w) {
      write_u32_field(w, "v", m.v);
      // key() returns the output string itself, just after the colon, so the array is appended by
      // hand where the value belongs. The writer knows nothing of it: the closing bracket has to
      // be in place before another key is written.
      std::string& o = w.key("features");
      o.push_back('[');
      for (std::size_t i = 0; i < m.features.size(); ++i) {
        if (i) o.push_back(',');
        write_json_string(o, m.features[i]);
      }
      o.push_back(']');
    });
  }
  void operator()(const HostMsg::Resize& m) const {
    tagged("resize", [&](ObjectWriter& w) {
      write_u32_field(w, "w", m.w);
      write_u32_field(w, "h", m.h);
      write_u32_field(w, "original_w", m.original_w);
      write_u32_field(w, "original_h", m.original_h);
      write_bool_field(w, "changed", m.changed);
    });
  }
  void operator()(const HostMsg::Displays& m) const {
    tagged("displays", [&](ObjectWriter& w) {
      write_screens_field(w, m.screens);
      write_active_field(w, m.active);
      write_bool_field(w, "all", m.all);
      write_bool_field(w, "all_supported", m.all_supported);
    });
  }
  void operator()(const HostMsg::FilesOffer& m) const {
    tagged("files_offer", [&](ObjectWriter& w) {
      write_u32_field(w, "id", m.id);
      std::string& o = w.key("files");
      o.push_back('[');
      // An empty offer still writes "files":[], because the brackets stand outside the loop.
      for (std::size_t i = 0; i < m.files.size(); ++i) {
        if (i) o.push_back(',');
        write_file_entry(o, m.files[i]);
      }
      o.push_back(']');
      write_u64_field(w, "total", m.total);
      // False is expressed by the missing key, so a reader has to take absence as false.
      if (m.needs_approval) write_bool_field(w, "needs_approval", true);
    });
  }
  void operator()(const HostMsg::FilesGet& m) const {
    tagged("files_get", [&](ObjectWriter& w) { write_u32_field(w, "id", m.id); });
  }
  void operator()(const HostMsg::FilesCancel& m) const {
    tagged("files_cancel", [&](ObjectWriter& w) {
      write_u32_field(w, "id", m.id);
      write_str_field(w, "reason", m.reason);
    });
  }
  void operator()(const HostMsg::FilesDone& m) const {
    tagged("files_done", [&](ObjectWriter& w) { write_u32_field(w, "id", m.id); });
  }
  void operator()(const HostMsg::Recording& m) const {
    tagged("recording", [&](ObjectWriter& w) {
      write_bool_field(w, "on", m.on);
      write_bool_field(w, "accepted", m.accepted);
      // As in Waiting, the key is present only when there is a reason to give.
      if (m.reason) write_opt_str_field(w, "reason", m.reason);
    });
  }
  void operator()(const HostMsg::Updating&) const {
    tagged("updating", [](ObjectWriter&) {});
  }
  void operator()(const HostMsg::Error& m) const {
    tagged("error", [&](ObjectWriter& w) {
      write_str_field(w, "code", m.code);
      write_str_field(w, "msg", m.msg);
    });
  }
  void operator()(const HostMsg::Wallpaper& m) const {
    tagged("wallpaper", [&](ObjectWriter& w) {
      write_bool_field(w, "hidden", m.hidden);
      // The member carries an underscore because auto is a C++ keyword; the key on the wire does
      // not.
      write_bool_field(w, "auto", m.auto_);
    });
  }
  void operator()(const HostMsg::Xfer& m) const {
    tagged("xfer", [&](ObjectWriter& w) {
      write_u32_field(w, "id", m.id);
      write_str_field(w, "dir", m.dir);
      // Each file is a two-element array, not an object as in FilesOffer: a.txt of 5 bytes and b
      // of 0 bytes give [["a.txt",5],["b",0]].
      std::string& o = w.key("files");
      o.push_back('[');
      for (std::size_t i = 0; i < m.files.size(); ++i) {
        if (i) o.push_back(',');
        o.push_back('[');
        write_json_string(o, m.files[i].first);
        o.push_back(',');
        o += std::to_string(m.files[i].second);
        o.push_back(']');
      }
      o.push_back(']');
      write_u64_field(w, "total", m.total);
      write_u64_field(w, "done", m.done);
      write_str_field(w, "state", m.state);
    });
  }
  void operator()(const HostMsg::HostState& m) const {
    tagged("host_state", [&](ObjectWriter& w) {
      write_str_field(w, "state", m.state);
      write_bool_field(w, "cad", m.cad);
    });
  }
  void operator()(const HostMsg::InputBlocked& m) const {
    tagged("input_blocked", [&](ObjectWriter& w) { write_str_field(w, "reason", m.reason); });
  }
  void operator()(const HostMsg::SessionLimit& m) const {
    tagged("session_limit", [&](ObjectWriter& w) { write_u64_field(w, "left_secs", m.left_secs); });
  }
  // No braces or tag are added, so the value must already be an object with its own "t"; otherwise
  // the message goes out without a tag.
  void operator()(const HostMsg::Json& m) const { write_value(out, m.value); }
  void operator()(const HostMsg::Stats& m) const { write_value(out, m.value); }
};

}  // namespace

std::vector<std::string> caps_features(bool with_resize) {
  std::vector<std::string> f{"quality", "stats", "displays", "diag",  "error", "clip",
                             "chat",    "recording", "perm", "clip_image", "files", "wallpaper",
                             // control messages longer than one data-channel message come in pieces
                             "pieces",
                             // the viewer acknowledges file blobs, and the host sends
                             // no more than a window ahead of its acknowledgements
                             "blob_ack"};
  // Appended after the fixed entries, so their order is the same with and without it.
  if (with_resize) f.emplace_back("resize");
  return f;
}

void write_screens_field(ObjectWriter& w, const std::vector<ScreenInfo>& screens) {
  std::string& o = w.key("screens");
  o.push_back('[');
  for (std::size_t i = 0; i < screens.size(); ++i) {
    if (i) o.push_back(',');
    // Each screen has its own writer on the same string, with its own first-member state, so its
    // commas do not mix with those of the outer object. A screen with id 0, 1920 by 1080, named A
    // gives {"id":0,"w":1920,"h":1080,"name":"A"}.
    ObjectWriter s(o);
    write_u32_field(s, "id", screens[i].id);
    write_u32_field(s, "w", screens[i].w);
    write_u32_field(s, "h", screens[i].h);
    write_str_field(s, "name", screens[i].name);
    s.finish();
  }
  o.push_back(']');
}

// The key is present in both cases, and none is spelled null, which keeps it distinct from display
// number 0.
void write_active_field(ObjectWriter& w, std::optional<std::uint32_t> active) {
  if (active) {
    write_u32_field(w, "active", *active);
  } else {
    w.key("active") += "null";
  }
}

// Appends without clearing, so text already in the string stays in front of the message.
void HostMsg::serialize(std::string& out) const { std::visit(Writer{out}, body); }

std::string HostMsg::serialize() const {
  std::string out;
  serialize(out);
  return out;
}

}  // namespace tqv_core::records
