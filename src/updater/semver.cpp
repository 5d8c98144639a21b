/*
 * Parses version text from its tail inward and ranks two parsed versions. SemVer::parse cuts off
 * the build metadata, then the pre-release, and reads what remains as exactly three numbers.
 * compare_precedence relies on the identifier checks made there.
 */
#include "updater/semver.hpp"

#include <limits>

namespace farlin_remote_lib::updater {

namespace {

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<std::uint64_t> numeric(std::string_view s) {
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because unsigned overflow would wrap silently. With n =
    // 1844674407370955161 a digit 5 still fits, while a 6 is refused.
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

bool ident_chars(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
  return true;
}

std::optional<std::vector<std::string>> split_idents(std::string_view s, bool pre) {
  std::vector<std::string> out;
  for (;;) {
    // The loop runs at least once and a trailing dot leaves an empty last identifier, so both ""
    // and "rc." are refused by ident_chars.
    auto dot = s.find('.');
    auto id = s.substr(0, dot);
    if (!ident_chars(id)) return std::nullopt;
    if (pre && is_digits(id) && !numeric(id)) return std::nullopt;  // leading zero
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return out;
}

}  // namespace

std::optional<SemVer> SemVer::parse(std::string_view text) {
  SemVer v;
  // The '+' must be cut first, because build metadata may hold dashes: in 1.0.0+a-b there is no
  // pre-release.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    auto build = text.substr(plus + 1);
    if (!split_idents(build, false)) return std::nullopt;
    v.build = std::string(build);
    text = text.substr(0, plus);
  }
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    auto pre = split_idents(text.substr(dash + 1), true);
    if (!pre) return std::nullopt;
    v.pre = std::move(*pre);
    text = text.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto n = numeric(text.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    text = i < 2 ? text.substr(dot + 1) : std::string_view{};
  }
  return v;
}

std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  if (a.pre.empty() && b.pre.empty()) return std::strong_ordering::equal;
  if (a.pre.empty()) return std::strong_ordering::greater;  // a release outranks its pre-releases
  if (b.pre.empty()) return std::strong_ordering::less;
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const auto& x = a.pre[i];
    const auto& y = b.pre[i];
    bool xn = is_digits(x), yn = is_digits(y);
    if (xn && yn) {
      // The dereference needs identifiers that numeric accepts; parse ensures this, and a SemVer
      // filled in by other means must keep to it. As numbers, rc.9 ranks below rc.10.
      if (auto c = *numeric(x) <=> *numeric(y); c != 0) return c;
    } else if (xn != yn) {
      return xn ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = x.compare(y) <=> 0; c != 0) {
      return c;
    }
  }
  // All shared identifiers are equal here, so the longer list ranks higher: alpha is below
  // alpha.1.
  return a.pre.size() <=> b.pre.size();
}

}  // namespace farlin_remote_lib::updater
