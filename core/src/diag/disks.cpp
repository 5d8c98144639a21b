// Mounted volumes and whole disks from lsblk's JSON output, with the
// kernel's mount table to tell a file system from bind mounts of its folders.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <tuple>

#include "diag/readers.hpp"
#include "diag/text.hpp"

namespace tqv_core::diag {
namespace {

const std::vector<std::string> kMountArgs = {"--json", "--bytes", "-o", "NAME,LABEL,FSTYPE,MOUNTPOINTS,ROTA,RM,TYPE"};
const std::vector<std::string> kDiskArgs = {"--json", "--bytes", "--nodeps", "-o", "NAME,MODEL,SIZE,ROTA,TYPE"};

std::string text_of(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return clean_text(it->get_ref<const std::string&>());
}

// lsblk writes booleans; versions before 2.33 wrote "0" and "1".
std::optional<bool> flag_of(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_string()) {
    const auto& s = it->get_ref<const std::string&>();
    if (s == "1") return true;
    if (s == "0") return false;
  }
  if (it->is_number_unsigned()) return it->get<std::uint64_t>() != 0;
  return std::nullopt;
}

std::uint64_t size_of(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_string()) return parse_u64(it->get_ref<const std::string&>()).value_or(0);
  return 0;
}

// The "blockdevices" arrays of the tool's output.
std::vector<const json*> device_lists(const std::optional<json>& values) {
  std::vector<const json*> lists;
  if (!values) return lists;
  for (const auto& v : *values) {
    if (!v.is_object()) continue;
    auto it = v.find("blockdevices");
    if (it != v.end() && it->is_array()) lists.push_back(&*it);
  }
  return lists;
}

std::vector<std::string> mounts_of(const json& dev) {
  std::vector<std::string> mounts;
  auto add = [&](const json& m) {
    if (m.is_string() && !m.get_ref<const std::string&>().empty()) mounts.push_back(to_valid_utf8(m.get<std::string>()));
  };
  if (auto it = dev.find("mountpoints"); it != dev.end() && it->is_array()) {
    for (const auto& m : *it) add(m);
  } else if (auto one = dev.find("mountpoint"); one != dev.end()) {
    add(*one);
  }
  return mounts;
}

// /proc/self/mountinfo's escapes (\040 for a space and the like).
std::string unescape_mount(std::string_view text) {
  auto oct = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && oct(text[i + 1]) &&
        oct(text[i + 2]) && oct(text[i + 3])) {
      out.push_back(static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// What the kernel says of each mount path: which part of its file system
// is mounted there ("/" for the whole of it, a folder for a bind mount) and
// the file system's type.
struct MountFacts {
  std::string root;
  std::string fstype;
};

std::map<std::string, MountFacts> read_mountinfo(const DiagSource& src) {
  std::map<std::string, MountFacts> out;
  auto text = src.read("proc/self/mountinfo");
  if (!text) return out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    auto eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 1);
    std::vector<std::string_view> fields;
    for (std::size_t at = 0; at < line.size();) {
      auto end = line.find(' ', at);
      if (end == std::string_view::npos) end = line.size();
      if (end > at) fields.push_back(line.substr(at, end - at));
      at = end + 1;
    }
    // id parent major:minor root mount-point options [optional...] - fstype source super-options
    auto dash = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 5 || dash == fields.end() || dash + 1 == fields.end()) continue;
    // A later mount over the same path hides the earlier one.
    out[unescape_mount(fields[4])] = MountFacts{unescape_mount(fields[3]), std::string(*(dash + 1))};
  }
  return out;
}

struct DiskWalk {
  const DiagSource& src;
  json& out;
  std::map<std::string, MountFacts> mounts;
  std::set<std::string> seen_devices;
  std::set<std::tuple<std::string, std::uint64_t, std::uint64_t>> seen;

  // A device mounted at several paths (bind mounts of its folders, or the
  // same file system twice) is one disk, shown at the path where the whole
  // file system is mounted, else at its first.
  std::string main_mount(const std::vector<std::string>& paths) const {
    for (const auto& p : paths)
      if (auto it = mounts.find(p); it != mounts.end() && it->second.root == "/") return p;
    return paths.front();
  }

  void visit(const json& dev, int depth) {
    if (!dev.is_object() || depth > 16) return;
    std::string fstype = text_of(dev, "fstype");
    std::vector<std::string> paths;
    for (auto& mount : mounts_of(dev))
      if (fstype != "swap" && mount != "[SWAP]") paths.push_back(std::move(mount));
    const std::string name = text_of(dev, "name");
    if (!paths.empty() && (name.empty() || seen_devices.insert(name).second)) add(dev, fstype, paths);
    if (auto kids = dev.find("children"); kids != dev.end() && kids->is_array()) {
      for (const auto& kid : *kids) visit(kid, depth + 1);
    }
  }

  void add(const json& dev, std::string fstype, const std::vector<std::string>& paths) {
    if (out.size() >= kMaxDisks) return;
    const std::string mount = main_mount(paths);
    // Without a udev database lsblk knows no file system; the kernel does.
    if (auto it = mounts.find(mount); fstype.empty() && it != mounts.end()) fstype = to_valid_utf8(it->second.fstype);
    const std::string label = text_of(dev, "label");
    const Space space = src.space ? src.space(mount).value_or(Space{}) : Space{};
    // A device lsblk could not name: a volume mounted at several paths is
    // listed once, at its first.
    if (text_of(dev, "name").empty() && !seen.emplace(label, space.total, space.free).second) return;
    const auto rota = flag_of(dev, "rota");
    json d = json::object();
    d["name"] = label;
    d["mount"] = mount;
    d["fs"] = fstype;
    d["total"] = space.total;
    d["free"] = space.free;
    d["kind"] = !rota ? "unknown" : (*rota ? "hdd" : "ssd");
    d["removable"] = flag_of(dev, "rm").value_or(false);
    out.push_back(std::move(d));
  }
};

std::optional<json> run_lsblk(const DiagSource& src, const std::vector<std::string>& args) {
  if (!src.run_tool) return std::nullopt;
  auto text = src.run_tool(Tool::Lsblk, args);
  if (!text) return std::nullopt;
  return parse_tool_json(*text);
}

}  // namespace

std::optional<json> parse_tool_json(std::string_view text) {
  const std::string_view body = trim(text);
  if (body.empty()) return std::nullopt;
  json value = json::parse(body.begin(), body.end(), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  if (value.is_array()) return value;
  json one = json::array();
  one.push_back(std::move(value));
  return one;
}

json disk_list(const DiagSource& src) {
  json out = json::array();
  DiskWalk walk{src, out, read_mountinfo(src), {}, {}};
  const auto output = run_lsblk(src, kMountArgs);
  for (const json* list : device_lists(output)) {
    for (const auto& dev : *list) walk.visit(dev, 0);
  }
  return out;
}

json disk_health(const DiagSource& src) {
  json out = json::array();
  const auto output = run_lsblk(src, kDiskArgs);
  for (const json* list : device_lists(output)) {
    for (const auto& dev : *list) {
      if (!dev.is_object() || text_of(dev, "type") != "disk") continue;
      const std::string name = text_of(dev, "name");
      if (name.empty()) continue;
      if (out.size() >= kMaxDisks) return out;
      const auto rota = flag_of(dev, "rota");
      json d = json::object();
      d["device"] = "/dev/" + name;
      d["model"] = text_of(dev, "model");
      // Health needs root-only tools on Linux.
      d["status"] = "Unknown";
      d["media"] = !rota ? "Unspecified" : (*rota ? "HDD" : "SSD");
      d["size"] = size_of(dev, "size");
      out.push_back(std::move(d));
    }
  }
  return out;
}

}  // namespace tqv_core::diag
