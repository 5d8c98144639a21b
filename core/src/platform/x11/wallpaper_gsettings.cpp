/*
 * Reads and writes the desktop background through GSettings, packing the light and dark picture
 * into one text record. Colours are converted between hex text and a 0x00BBGGRR number. Creation
 * checks the schema first, since GSettings aborts the process on a missing schema or key. Records
 * naming a root pixmap are refused here and handed to the X root window backend instead.
 */
#include "platform/x11/wallpaper_gsettings.hpp"
#include "platform/x11/wallpaper_xroot.hpp"

#include <fmt/format.h>
#include <gio/gio.h>

namespace tqv_core::platform::x11 {
namespace {

constexpr const char* kPicture = "picture-uri";
// The picture a dark-style desktop shows (GNOME 42 and later).
constexpr const char* kPictureDark = "picture-uri-dark";
constexpr const char* kColor = "primary-color";

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<uint32_t> colorref_from_hex(std::string_view text) {
  // "#rrggbb", or the 16-bit "#rrrrggggbbbb" some tools write.
  size_t width = text.size() == 7 ? 2 : text.size() == 13 ? 4 : 0;
  // The width test comes first, so text[0] is not read on an empty text.
  if (!width || text[0] != '#') return std::nullopt;
  for (char c : text.substr(1))
    if (hex_digit(c) < 0) return std::nullopt;
  uint8_t rgb[3];
  for (size_t i = 0; i < 3; ++i) {
    size_t at = 1 + i * width;
    // Takes the two leading digits of each channel, so the 16-bit form loses its low byte:
    // "#ffff80800000" is read at 1, 5 and 9 as ff, 80, 00, the same colour as "#ff8000".
    rgb[i] = static_cast<uint8_t>(hex_digit(text[at]) * 16 + hex_digit(text[at + 1]));
  }
  return wallpaper::colorref(rgb[0], rgb[1], rgb[2]);
}

std::string colorref_to_hex(uint32_t color) {
  // Red sits in the lowest byte: 0x000080FF gives "#ff8000".
  return fmt::format("#{:02x}{:02x}{:02x}", color & 0xFF, (color >> 8) & 0xFF, (color >> 16) & 0xFF);
}

bool GSettingsWallpaperBackend::available() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return false;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, kSchema, TRUE);
  if (!schema) return false;
  // Only the keys used unconditionally are required; the dark picture key is optional and recorded
  // by create().
  bool complete = g_settings_schema_has_key(schema, kPicture) && g_settings_schema_has_key(schema, kColor);
  g_settings_schema_unref(schema);
  return complete;
}

std::unique_ptr<GSettingsWallpaperBackend> GSettingsWallpaperBackend::create(std::string display_name) {
  if (!available()) return nullptr;
  GSettingsSchema* schema = g_settings_schema_source_lookup(g_settings_schema_source_get_default(), kSchema, TRUE);
  const bool dark = schema && g_settings_schema_has_key(schema, kPictureDark);
  if (schema) g_settings_schema_unref(schema);
  return std::unique_ptr<GSettingsWallpaperBackend>(
      new GSettingsWallpaperBackend(g_settings_new(kSchema), dark, std::move(display_name)));
}

GSettingsWallpaperBackend::~GSettingsWallpaperBackend() {
  // Waits for pending writes before the settings object goes.
  g_settings_sync();
  g_object_unref(settings_);
}

std::string GSettingsWallpaperBackend::get(const char* key) {
  gchar* value = g_settings_get_string(settings_, key);
  std::string out = value ? value : "";
  g_free(value);
  return out;
}

// One text for both pictures: the light one, and after a line break (which
// a URI cannot hold) the dark one where it differs.
std::expected<std::string, std::string> GSettingsWallpaperBackend::wallpaper() {
  std::string light = get(kPicture);
  // Without the key in the schema, reading it would abort, so dark_ guards reads and writes alike.
  if (!dark_) return light;
  std::string dark = get(kPictureDark);
  if (dark == light) return light;
  return light + '\n' + dark;
}

uint32_t GSettingsWallpaperBackend::background_color() {
  gchar* value = g_settings_get_string(settings_, kColor);
  auto color = colorref_from_hex(value ? value : "");
  g_free(value);
  // A colour that cannot be parsed, such as a name, becomes 0, which is black.
  return color.value_or(0);
}

std::expected<void, std::string> GSettingsWallpaperBackend::set(const char* key, const std::string& value) {
  if (!g_settings_is_writable(settings_, key) || !g_settings_set_string(settings_, key, value.c_str()))
    return std::unexpected(fmt::format("gsettings {} {}: zapis niemożliwy", kSchema, key));
  // Writes are queued, so this pushes them out before success is returned.
  g_settings_sync();
  return {};
}

std::expected<void, std::string> GSettingsWallpaperBackend::set_background_color(uint32_t color) {
  return set(kColor, colorref_to_hex(color));
}

std::expected<void, std::string> GSettingsWallpaperBackend::set_wallpaper(const std::string& wallpaper) {
  // A root pixmap saved on a bare X desktop is no picture for this desktop.
  if (wallpaper.starts_with(kRootPixmapPrefix)) return std::unexpected(fmt::format("nieobsługiwana tapeta: {}", wallpaper));
  const auto cut = wallpaper.find('\n');
  // Without a line break cut is npos and the whole text is the light picture; "a\nb" splits into
  // "a" and "b".
  const std::string light = wallpaper.substr(0, cut);
  // A record without a dark picture had both alike.
  const std::string dark = cut == std::string::npos ? light : wallpaper.substr(cut + 1);
  // If the light picture fails, the dark one is left untouched. If only the dark one fails, the
  // light one has already changed.
  if (auto set_light = set(kPicture, light); !set_light) return set_light;
  if (dark_) return set(kPictureDark, dark);
  return {};
}

bool GSettingsWallpaperBackend::owns(const std::string& wallpaper) { return !wallpaper.starts_with(kRootPixmapPrefix); }

std::shared_ptr<wallpaper::WallpaperBackend> GSettingsWallpaperBackend::backend_for(const std::string& wallpaper) {
  // Null means this backend handles the record itself.
  if (owns(wallpaper)) return nullptr;
  return std::make_shared<XRootWallpaperBackend>(display_name_);
}

}  // namespace tqv_core::platform::x11
