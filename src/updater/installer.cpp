#include "updater/installer.hpp"

#include <elf.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "log/log.hpp"
#include "sodium_init.hpp"

namespace farlin_remote_lib::updater {

namespace {

std::mutex g_image_mutex;
std::optional<ProgramImage> g_image;

std::string os_error(int err) { return std::strerror(err); }

// Owns one descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports a failed close (a delayed write error).
  int close_now() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd);
  }

 private:
  int fd_;
};

std::expected<void, std::string> check_folder_stat(const struct stat& st, const std::filesystem::path& dir) {
  if (!S_ISDIR(st.st_mode)) return std::unexpected(fmt::format("{} nie jest folderem", dir.string()));
  if (st.st_uid != ::geteuid())
    return std::unexpected(fmt::format(
        "folder programu {} nie należy do użytkownika (kopię systemową aktualizuje menedżer pakietów)", dir.string()));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return std::unexpected(fmt::format("folder programu {} może zmieniać także ktoś inny", dir.string()));
  if ((st.st_mode & S_IWUSR) == 0)
    return std::unexpected(fmt::format("brak prawa zapisu do folderu programu {}", dir.string()));
  return {};
}

std::expected<void, std::string> check_program_stat(const struct stat& st, const std::filesystem::path& exe) {
  if (!S_ISREG(st.st_mode)) return std::unexpected(fmt::format("{} nie jest zwykłym plikiem", exe.string()));
  if (st.st_uid != ::geteuid())
    return std::unexpected(fmt::format("plik programu {} nie należy do użytkownika", exe.string()));
  return {};
}

bool write_all(int fd, std::span<const std::uint8_t> bytes, int& err) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    if (n == 0) {
      err = EIO;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string temp_name(const std::string& base) {
  tqv_crypto::ensure_sodium();
  std::uint8_t r[6];
  randombytes_buf(r, sizeof r);
  std::string hex;
  for (auto b : r) hex += fmt::format("{:02x}", b);
  return "." + base + ".nowy-" + hex;
}

}  // namespace

void record_program_image(int argc, char** argv, char** envp) {
  std::lock_guard lock(g_image_mutex);
  if (g_image) return;
  ProgramImage image;
  char buf[PATH_MAX];
  if (::realpath("/proc/self/exe", buf)) image.exe = buf;
  for (int i = 0; i < argc; ++i) image.argv.emplace_back(argv[i]);
  for (char** e = envp; e && *e; ++e) image.env.emplace_back(*e);
  g_image = std::move(image);
}

std::optional<ProgramImage> program_image() {
  std::lock_guard lock(g_image_mutex);
  return g_image;
}

void set_program_image_for_tests(std::optional<ProgramImage> image) {
  std::lock_guard lock(g_image_mutex);
  g_image = std::move(image);
}

std::expected<void, std::string> check_target(const std::filesystem::path& exe) {
  if (exe.empty() || !exe.is_absolute()) return std::unexpected(std::string("ścieżka programu nieznana"));
  const auto dir = exe.parent_path();
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0)
    return std::unexpected(fmt::format("folder programu {}: {}", dir.string(), os_error(errno)));
  if (auto ok = check_folder_stat(st, dir); !ok) return ok;
  if (::lstat(exe.c_str(), &st) != 0)
    return std::unexpected(fmt::format("plik programu {}: {}", exe.string(), os_error(errno)));
  return check_program_stat(st, exe);
}

std::expected<void, std::string> check_package(std::span<const std::uint8_t> bytes) {
  Elf64_Ehdr h;
  if (bytes.size() < sizeof h) return std::unexpected(std::string("pakiet nie jest programem ELF"));
  std::memcpy(&h, bytes.data(), sizeof h);
  if (std::memcmp(h.e_ident, ELFMAG, SELFMAG) != 0) return std::unexpected(std::string("pakiet nie jest programem ELF"));
  if (h.e_ident[EI_CLASS] != ELFCLASS64 || h.e_ident[EI_DATA] != ELFDATA2LSB || h.e_machine != EM_X86_64)
    return std::unexpected(std::string("pakiet nie jest programem dla x86-64"));
  if ((h.e_type != ET_EXEC && h.e_type != ET_DYN) || h.e_entry == 0)
    return std::unexpected(std::string("pakiet nie jest programem wykonywalnym"));
  return {};
}

std::expected<void, std::string> install_program(const std::filesystem::path& exe, std::span<const std::uint8_t> bytes,
                                                 CommitGate* gate) {
  if (auto ok = check_target(exe); !ok) return ok;
  if (auto ok = check_package(bytes); !ok) return ok;
  const auto dir = exe.parent_path();
  const std::string name = exe.filename().string();

  // Everything below goes through the folder's descriptor, checked once
  // more, so that a folder swapped in meanwhile is never written.
  Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() < 0) return std::unexpected(fmt::format("folder programu {}: {}", dir.string(), os_error(errno)));
  struct stat st {};
  if (::fstat(dfd.get(), &st) != 0) return std::unexpected(fmt::format("folder programu: {}", os_error(errno)));
  if (auto ok = check_folder_stat(st, dir); !ok) return ok;
  if (::fstatat(dfd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(fmt::format("plik programu {}: {}", exe.string(), os_error(errno)));
  if (auto ok = check_program_stat(st, exe); !ok) return ok;
  const mode_t mode = st.st_mode & 0777;

  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    tmp = temp_name(name);
    fd = ::openat(dfd.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return std::unexpected(fmt::format("plik tymczasowy w {}: {}", dir.string(), os_error(errno)));
  Fd file(fd);
  auto fail = [&](std::string what, int err) -> std::expected<void, std::string> {
    ::unlinkat(dfd.get(), tmp.c_str(), 0);
    return std::unexpected(err ? fmt::format("{}: {}", what, os_error(err)) : what);
  };
  int err = 0;
  if (!write_all(file.get(), bytes, err)) return fail("zapis nowego programu", err);
  if (::fchmod(file.get(), mode) != 0) return fail("prawa nowego programu", errno);
  if (::fsync(file.get()) != 0) return fail("zapis nowego programu na dysk", errno);
  if (file.close_now() != 0) return fail("zamknięcie nowego programu", errno);
  if (gate && !gate->begin_commit()) return fail("instalacja porzucona", 0);
  if (::renameat(dfd.get(), tmp.c_str(), dfd.get(), name.c_str()) != 0)
    return fail("podmiana programu", errno);
  // The rename has happened; a failed folder sync cannot undo it.
  if (::fsync(dfd.get()) != 0) TQV_WARN("app", "aktualizacja: fsync folderu programu: {}", os_error(errno));
  return {};
}

std::string exec_program(const ProgramImage& image) {
  if (auto* l = tqv_core::log::logger()) l->flush();
  if (image.exe.empty()) return "ścieżka programu nieznana";
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0)
    return fmt::format("close_range: {}", os_error(errno));
  std::vector<char*> argv, env;
  std::vector<std::string> a = image.argv, e = image.env;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : e) env.push_back(s.data());
  env.push_back(nullptr);
  ::execve(image.exe.c_str(), argv.data(), env.data());
  return fmt::format("execv {}: {}", image.exe.string(), os_error(errno));
}

}  // namespace farlin_remote_lib::updater
