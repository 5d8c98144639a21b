#include "clip/walk.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <sys/stat.h>

#include "records/utf8.hpp"

namespace tqv_core::clip {

namespace {

std::string os_error(const std::filesystem::path& p, int err) { return p.string() + ": " + std::strerror(err); }

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

struct Child {
  std::string raw;   // the name as the file system has it
  std::string name;  // as UTF-8
};

}  // namespace

std::string lossy_utf8(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const std::size_t n = records::utf8_len(name, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(name.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::expected<void, std::string> walk_dir(const std::filesystem::path& path, const std::string& relative,
                                          WalkResult& out, std::uint64_t& total) {
  if (out.entries.size() >= kMaxWalkEntries) return std::unexpected(std::string("too_many_files"));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(os_error(path, errno));

  if (S_ISDIR(st.st_mode)) {
    out.entries.push_back({static_cast<std::uint32_t>(out.entries.size()), relative, 0, true});
    out.paths.emplace_back(std::nullopt);
    std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
    if (!dir) return std::unexpected(os_error(path, errno));
    std::vector<Child> children;
    // An entry that cannot be read is skipped; readdir then goes on.
    while (const dirent* e = ::readdir(dir.get())) {
      const std::string_view raw(e->d_name);
      if (raw == "." || raw == "..") continue;
      children.push_back({std::string(raw), lossy_utf8(raw)});
    }
    dir.reset();
    // By the UTF-8 bytes of the names; the raw bytes settle names that only
    // agree after replacement, so the order never depends on the listing.
    std::sort(children.begin(), children.end(),
              [](const Child& a, const Child& b) { return a.name != b.name ? a.name < b.name : a.raw < b.raw; });
    for (const Child& child : children) {
      auto walked = walk_dir(path / child.raw, relative + "/" + child.name, out, total);
      if (!walked) return walked;
    }
    return {};
  }
  // Links, FIFOs, sockets and devices are no files to send.
  if (!S_ISREG(st.st_mode)) return {};

  const auto size = static_cast<std::uint64_t>(st.st_size);
  total += size;
  if (total > kMaxWalkBytes) return std::unexpected(std::string("too_large"));
  out.entries.push_back({static_cast<std::uint32_t>(out.entries.size()), relative, size, false});
  out.paths.emplace_back(path);
  return {};
}

std::expected<WalkResult, std::string> walk_paths(const std::vector<std::filesystem::path>& paths) {
  WalkResult out;
  std::uint64_t total = 0;
  for (std::filesystem::path path : paths) {
    // "/a/b/" names b; a root, ".", ".." or an empty path name nothing.
    if (path.has_relative_path() && path.filename().empty()) path = path.parent_path();
    const auto name = path.filename();
    if (name.empty() || name == "." || name == "..") return std::unexpected(std::string("bad_path"));
    auto walked = walk_dir(path, lossy_utf8(name.native()), out, total);
    if (!walked) return std::unexpected(walked.error());
  }
  return out;
}

}  // namespace tqv_core::clip
