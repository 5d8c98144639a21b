/*
 * Turns one JSON text into a typed ViewerMsg, and gives back the tag or quality mode name of a
 * value already read. from_str lets the record reader find the tag, switches on its index, and
 * hands the matching field table and a small assign function to variant, or calls unit for a
 * message without fields. The assign function gets a field's position in that table and uses it to
 * pick the member and the reader for its value. The order of tags, Body alternatives, case numbers
 * and table rows therefore has to agree. Any error goes up as text in place of a message.
 */
#include "records/viewer_msg.hpp"

#include <array>

#include "records/fields.hpp"
#include "records/record_reader.hpp"

namespace tqv_core::records {
namespace {

using Done = std::expected<void, std::string>;
using P = Presence;
using V = BufferedValue;

// In declaration order: the "unknown variant" list and the index of Body.
constexpr std::array<std::string_view, 21> kTags{
    "hello",      "pake",         "mm",          "mb",     "wh",   "kd",        "ku",
    "clip",       "chat",         "screen",      "cad",    "diag", "files_offer", "files_get",
    "files_cancel", "recording",  "resize_request", "displays", "select_display", "wallpaper", "quality"};
// Only the counts are compared: two tags swapped in kTags would still compile, and tag() would
// then name the wrong message.
static_assert(std::variant_size_v<ViewerMsg::Body> == kTags.size());
constexpr TaggedShape kShape{"ViewerMsg", kTags};

// Indexed by QualityMode in quality_mode_name and cast back to it in read_opt_mode, so the order
// must match the enumerators: Balanced is 2, and kModes[2] is "balanced".
constexpr std::array<std::string_view, 4> kModes{"auto", "best", "balanced", "speed"};

// In this and the following tables a row's position is the index its assign function receives:
// here 0 is password, 1 is pake and 2 is name. Moving a row means changing that function too, and
// where two fields share a type the compiler cannot notice a mix-up.
constexpr std::array<FieldSpec, 3> kHello{{{"password", P::optional}, {"pake", P::defaulted}, {"name", P::defaulted}}};
constexpr std::array<FieldSpec, 2> kPake{{{"msg", P::required}, {"confirm", P::required}}};
constexpr std::array<FieldSpec, 2> kMm{{{"x", P::required}, {"y", P::required}}};
constexpr std::array<FieldSpec, 2> kMb{{{"b", P::required}, {"d", P::required}}};
constexpr std::array<FieldSpec, 2> kWh{{{"dx", P::defaulted}, {"dy", P::defaulted}}};
constexpr std::array<FieldSpec, 2> kKey{{{"code", P::required}, {"mods", P::defaulted}}};
constexpr std::array<FieldSpec, 1> kText{{{"text", P::required}}};
constexpr std::array<FieldSpec, 1> kId{{{"id", P::required}}};
constexpr std::array<FieldSpec, 2> kFilesOffer{{{"id", P::required}, {"files", P::required}}};
constexpr std::array<FieldSpec, 2> kFilesGet{{{"id", P::required}, {"ack", P::defaulted}}};
constexpr std::array<FieldSpec, 2> kFilesCancel{{{"id", P::required}, {"reason", P::optional}}};
constexpr std::array<FieldSpec, 1> kRecording{{{"on", P::required}}};
constexpr std::array<FieldSpec, 3> kResize{{{"w", P::defaulted}, {"h", P::defaulted}, {"restore", P::defaulted}}};
constexpr std::array<FieldSpec, 2> kSelect{{{"id", P::optional}, {"all", P::defaulted}}};
constexpr std::array<FieldSpec, 1> kWallpaper{{{"hide", P::optional}}};
constexpr std::array<FieldSpec, 4> kQuality{
    {{"mode", P::optional}, {"max_fps", P::optional}, {"max_bitrate", P::optional}, {"scale", P::optional}}};

// Reads the list whole or not at all: a value that is not an array is a type error, and the first
// bad entry ends the read with that entry's error. An empty array gives an empty vector.
Read<std::vector<FileEntry>> read_file_list(const V& v) {
  const auto* arr = v.get_if<V::Array>();
  if (!arr) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<FileEntry> out;
  out.reserve(arr->size());
  for (const auto& e : *arr) {
    auto f = FileEntry::deserialize(e);
    if (!f) return std::unexpected(f.error());
    out.push_back(std::move(*f));
  }
  return out;
}

// An explicit null gives no mode, which is also what the member starts with. A name becomes its
// index in kModes and is cast to the enum, so "speed" gives 3, QualityMode::Speed.
Read<std::optional<QualityMode>> read_opt_mode(const V& v) {
  if (v.is_null()) return std::nullopt;
  auto i = read_named_value(v, kModes);
  if (!i) return std::unexpected(i.error());
  return std::optional<QualityMode>(static_cast<QualityMode>(*i));
}

// Reads the fields into a Msg and wraps it. The type Msg alone selects the alternative of Body, so
// Kd and Ku stay apart although their members are alike.
template <typename Msg, typename F>
std::expected<ViewerMsg, std::string> variant(const TaggedMessage& m, std::string_view name,
                                              std::span<const FieldSpec> fields, F&& assign) {
  auto msg = read_variant<Msg>(m, name, fields, std::forward<F>(assign));
  if (!msg) return std::unexpected(std::move(msg.error()));
  return ViewerMsg{std::move(*msg)};
}

template <typename Msg>
std::expected<ViewerMsg, std::string> unit(const TaggedMessage& m, std::string_view name) {
  auto msg = read_unit_variant<Msg>(m, name);
  if (!msg) return std::unexpected(std::move(msg.error()));
  return ViewerMsg{std::move(*msg)};
}

// Serves Kd and Ku, which share kKey; both must keep members called code and mods for this to
// compile.
template <typename Msg>
std::expected<ViewerMsg, std::string> key_msg(const TaggedMessage& m, std::string_view name) {
  return variant<Msg>(m, name, kKey, [](Msg& r, std::size_t i, const V& v) -> Done {
    if (i == 0) return assign_field(r.code, read_str_field, v);
    return assign_field(r.mods, read_str_list_field, v);
  });
}

// Serves Clip and Chat. kText has one row, so the index can only be 0 and is ignored; a second row
// would need a test on it.
template <typename Msg>
std::expected<ViewerMsg, std::string> text_msg(const TaggedMessage& m, std::string_view name) {
  return variant<Msg>(m, name, kText,
                      [](Msg& r, std::size_t, const V& v) -> Done { return assign_field(r.text, read_str_field, v); });
}

template <typename Msg>
std::expected<ViewerMsg, std::string> id_msg(const TaggedMessage& m, std::string_view name) {
  return variant<Msg>(m, name, kId,
                      [](Msg& r, std::size_t, const V& v) -> Done { return assign_field(r.id, read_u32_field, v); });
}

}  // namespace

std::string_view quality_mode_name(QualityMode m) { return kModes[static_cast<std::size_t>(m)]; }

// Works because kTags follows the order of Body: a Kd body has index 5, and kTags[5] is "kd".
std::string_view ViewerMsg::tag() const { return kTags[body.index()]; }

std::expected<ViewerMsg, std::string> ViewerMsg::from_str(std::string_view text) {
  auto t = read_tagged_message(text, kShape);
  if (!t) return std::unexpected(t.error());
  const TaggedMessage& m = *t;
  // The case numbers are positions in kTags, the list that kShape carries. A tag inserted in the
  // middle shifts every case after it.
  switch (m.variant) {
    case 0:
      return variant<Hello>(m, "ViewerMsg::Hello", kHello, [](Hello& r, std::size_t i, const V& v) -> Done {
        switch (i) {
          case 0: return assign_field(r.password, read_opt_str_field, v);
          case 1: return assign_field(r.pake, read_bool_field, v);
          default: return assign_field(r.name, read_str_field, v);
        }
      });
    case 1:
      return variant<Pake>(m, "ViewerMsg::Pake", kPake, [](Pake& r, std::size_t i, const V& v) -> Done {
        // Both members are strings, so the conditional yields a reference to the chosen one and
        // assign_field writes into the message itself, not into a copy.
        return assign_field(i == 0 ? r.msg : r.confirm, read_str_field, v);
      });
    case 2:
      return variant<Mm>(m, "ViewerMsg::Mm", kMm, [](Mm& r, std::size_t i, const V& v) -> Done {
        return assign_field(i == 0 ? r.x : r.y, read_f64_field, v);
      });
    case 3:
      return variant<Mb>(m, "ViewerMsg::Mb", kMb, [](Mb& r, std::size_t i, const V& v) -> Done {
        if (i == 0) return assign_field(r.b, read_u8_field, v);
        return assign_field(r.d, read_bool_field, v);
      });
    case 4:
      return variant<Wh>(m, "ViewerMsg::Wh", kWh, [](Wh& r, std::size_t i, const V& v) -> Done {
        return assign_field(i == 0 ? r.dx : r.dy, read_f64_field, v);
      });
    case 5: return key_msg<Kd>(m, "ViewerMsg::Kd");
    case 6: return key_msg<Ku>(m, "ViewerMsg::Ku");
    case 7: return text_msg<Clip>(m, "ViewerMsg::Clip");
    case 8: return text_msg<Chat>(m, "ViewerMsg::Chat");
    case 9: return id_msg<Screen>(m, "ViewerMsg::Screen");
    case 10: return unit<Cad>(m, "ViewerMsg::Cad");
    case 11: return unit<Diag>(m, "ViewerMsg::Diag");
    case 12:
      return variant<FilesOffer>(m, "ViewerMsg::FilesOffer", kFilesOffer,
                                 [](FilesOffer& r, std::size_t i, const V& v) -> Done {
                                   if (i == 0) return assign_field(r.id, read_u32_field, v);
                                   return assign_field(r.files, read_file_list, v);
                                 });
    case 13:
      return variant<FilesGet>(m, "ViewerMsg::FilesGet", kFilesGet, [](FilesGet& r, std::size_t i, const V& v) -> Done {
        if (i == 0) return assign_field(r.id, read_u32_field, v);
        return assign_field(r.ack, read_bool_field, v);
      });
    case 14:
      return variant<FilesCancel>(m, "ViewerMsg::FilesCancel", kFilesCancel,
                                  [](FilesCancel& r, std::size_t i, const V& v) -> Done {
                                    if (i == 0) return assign_field(r.id, read_u32_field, v);
                                    return assign_field(r.reason, read_opt_str_field, v);
                                  });
    case 15:
      return variant<Recording>(m, "ViewerMsg::Recording", kRecording,
                                [](Recording& r, std::size_t, const V& v) -> Done {
                                  return assign_field(r.on, read_bool_field, v);
                                });
    case 16:
      return variant<ResizeRequest>(m, "ViewerMsg::ResizeRequest", kResize,
                                    [](ResizeRequest& r, std::size_t i, const V& v) -> Done {
                                      // The bool is taken out first, because only w and h share a
                                      // type and can go through one conditional: index 0 is w, and
                                      // the 1 that remains is h.
                                      if (i == 2) return assign_field(r.restore, read_bool_field, v);
                                      return assign_field(i == 0 ? r.w : r.h, read_u32_field, v);
                                    });
    case 17: return unit<Displays>(m, "ViewerMsg::Displays");
    case 18:
      return variant<SelectDisplay>(m, "ViewerMsg::SelectDisplay", kSelect,
                                    [](SelectDisplay& r, std::size_t i, const V& v) -> Done {
                                      // Neither field is required and nothing here ties the two
                                      // together, so a message can come back with both an id and
                                      // all set, or with neither.
                                      if (i == 0) return assign_field(r.id, read_opt_u32_field, v);
                                      return assign_field(r.all, read_bool_field, v);
                                    });
    case 19:
      return variant<Wallpaper>(m, "ViewerMsg::Wallpaper", kWallpaper,
                                [](Wallpaper& r, std::size_t, const V& v) -> Done {
                                  return assign_field(r.hide, read_opt_bool_field, v);
                                });
    // Stands for index 20, "quality", the last tag. A tag appended after it needs a case of its
    // own, or it would be read here as a Quality.
    default:
      return variant<Quality>(m, "ViewerMsg::Quality", kQuality, [](Quality& r, std::size_t i, const V& v) -> Done {
        switch (i) {
          case 0: return assign_field(r.mode, read_opt_mode, v);
          case 1: return assign_field(r.max_fps, read_opt_u32_field, v);
          case 2: return assign_field(r.max_bitrate, read_opt_u32_field, v);
          default: return assign_field(r.scale, read_opt_f64_field, v);
        }
      });
  }
}

}  // namespace tqv_core::records
