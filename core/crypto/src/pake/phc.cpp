/*
 * Parses and writes PHC strings. parse_phc splits the text at '$' and walks the fields once from
 * left to right, deciding by the shape of a field whether an optional part is present. format_phc
 * writes the same parts in the same order. The salt stays base64 text throughout, while the hash
 * is decoded on reading and encoded on writing.
 */
#include "pake/phc.hpp"

#include "encoding/base64.hpp"

namespace tqv_crypto::pake {
namespace {

constexpr size_t kMaxIdent = 32;
constexpr size_t kMaxValue = 64;
// Salt limits count base64 characters, while the output limits below count decoded bytes.
constexpr size_t kMinSalt = 4;
constexpr size_t kMaxSalt = 64;
constexpr size_t kMinOutput = 10;
constexpr size_t kMaxOutput = 64;

bool ident_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }
bool value_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '+' ||
         c == '.' || c == '-';
}

bool valid_ident(std::string_view s) {
  if (s.empty() || s.size() > kMaxIdent) return false;
  for (char c : s)
    if (!ident_char(c)) return false;
  return true;
}

// An empty value passes, so "name=" is a valid parameter; an empty name does not pass valid_ident.
bool valid_value(std::string_view s) {
  if (s.size() > kMaxValue) return false;
  for (char c : s)
    if (!value_char(c)) return false;
  return true;
}

// Returns at least one item, even for empty input, and keeps empty items: "a,,b" gives "a", "" and
// "b". parse_phc relies on this when it reads the first field without a size check.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  for (;;) {
    size_t at = s.find(sep, pos);
    out.push_back(s.substr(pos, at == std::string_view::npos ? std::string_view::npos : at - pos));
    if (at == std::string_view::npos) break;
    pos = at + 1;
  }
  return out;
}

std::expected<std::vector<std::pair<std::string, std::string>>, std::string> parse_params(std::string_view field) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto item : split(field, ',')) {
    // Splits at the first '='. A second one would land in the value, where valid_value refuses it.
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) return std::unexpected(std::string("phc: parametr bez wartosci"));
    auto name = item.substr(0, eq);
    auto value = item.substr(eq + 1);
    if (!valid_ident(name) || !valid_value(value)) return std::unexpected(std::string("phc: zly parametr"));
    // With repeated names refused, param() has at most one match in a parsed string.
    for (const auto& [n, v] : out)
      if (n == name) return std::unexpected(std::string("phc: powtorzony parametr"));
    out.emplace_back(std::string(name), std::string(value));
  }
  return out;
}

}  // namespace

// The pointer refers into params and is valid only until that vector changes or is destroyed.
const std::string* PhcString::param(std::string_view name) const {
  for (const auto& [n, v] : params)
    if (n == name) return &v;
  return nullptr;
}

std::optional<uint32_t> phc_decimal(std::string_view text) {
  // Ten digits are enough for 4294967295, and the largest ten-digit number fits the 64-bit
  // accumulator, so the range check can wait until the end. "0" is accepted, "007" is not.
  if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  if (n > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(n);
}

std::expected<PhcString, std::string> parse_phc(std::string_view text) {
  if (text.empty() || text[0] != '$') return std::unexpected(std::string("phc: brak $ na poczatku"));
  auto fields = split(text.substr(1), '$');
  PhcString phc;
  size_t i = 0;
  if (!valid_ident(fields[i])) return std::unexpected(std::string("phc: zly identyfikator algorytmu"));
  phc.algorithm = fields[i++];

  // Has to come before the parameter test, because a version field contains '=' too.
  if (i < fields.size() && fields[i].starts_with("v=")) {
    auto v = phc_decimal(fields[i].substr(2));
    if (!v) return std::unexpected(std::string("phc: zla wersja"));
    phc.version = *v;
    ++i;
  }
  // A valid salt has no '=' in it, so this sign is enough to tell parameters from a salt.
  if (i < fields.size() && fields[i].find('=') != std::string_view::npos) {
    auto params = parse_params(fields[i]);
    if (!params) return std::unexpected(params.error());
    phc.params = std::move(*params);
    ++i;
  }
  // A trailing '$' leaves an empty field, which fails the minimum salt length: "$argon2id$" is an
  // error, "$argon2id" is not.
  if (i < fields.size()) {
    auto salt = fields[i++];
    if (salt.size() < kMinSalt || salt.size() > kMaxSalt || !valid_value(salt))
      return std::unexpected(std::string("phc: zla sol"));
    phc.salt = std::string(salt);
  }
  if (i < fields.size()) {
    auto hash = encoding::base64_decode(fields[i++], encoding::Alphabet::Standard);
    if (!hash || hash->size() < kMinOutput || hash->size() > kMaxOutput)
      return std::unexpected(std::string("phc: zly skrot"));
    phc.hash = std::move(*hash);
  }
  // Fields left over after the hash make the whole string invalid.
  if (i < fields.size()) return std::unexpected(std::string("phc: nadmiarowe pola"));
  return phc;
}

std::string format_phc(const PhcString& phc) {
  std::string out = "$" + phc.algorithm;
  if (phc.version) out += "$v=" + std::to_string(*phc.version);
  if (!phc.params.empty()) {
    out += '$';
    for (size_t k = 0; k < phc.params.size(); ++k) {
      if (k) out += ',';
      out += phc.params[k].first + "=" + phc.params[k].second;
    }
  }
  // A hash is written only behind a salt, because the parser takes the first field after the
  // parameters as the salt.
  if (phc.salt) {
    out += "$" + *phc.salt;
    if (phc.hash) out += "$" + encoding::base64_encode(*phc.hash, encoding::Alphabet::Standard);
  }
  return out;
}

}  // namespace tqv_crypto::pake
