/*
 * Swaps a program's file for a new one and starts it in the same process. record_program_image
 * saves path, arguments and environment behind a mutex, since they are needed after the file has
 * been replaced. install_program checks target and package, writes the bytes under a temporary
 * name in the same folder, keeps the old program under a second name and only then renames the new
 * file into place; until that rename a failure leaves the old program where it was. exec_program
 * then runs an image. The kept program is either renamed back by put_back_previous_program or
 * deleted by forget_previous_program.
 */
#include "updater/installer.hpp"

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <pwd.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "log/log.hpp"
#include "sodium_init.hpp"
#include "updater/build_target.hpp"
#include "updater/quit.hpp"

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
    // The descriptor is given up before the close, so the destructor cannot close the same number
    // again after another thread has been given it.
    int fd = fd_;
    fd_ = -1;
    return ::close(fd);
  }

 private:
  int fd_;
};

constexpr mode_t kOthersWrite = S_IWGRP | S_IWOTH;

std::expected<void, std::string> check_folder_stat(const struct stat& st, const std::filesystem::path& dir,
                                                   unsigned euid) {
  if (!S_ISDIR(st.st_mode)) return std::unexpected(fmt::format("{} nie jest folderem", dir.string()));
  if (st.st_uid != euid)
    return std::unexpected(fmt::format(
        "folder programu {} nie należy do użytkownika (kopię systemową aktualizuje menedżer pakietów)", dir.string()));
  if ((st.st_mode & kOthersWrite) != 0)
    return std::unexpected(fmt::format("folder programu {} może zmieniać także ktoś inny", dir.string()));
  if ((st.st_mode & S_IWUSR) == 0)
    return std::unexpected(fmt::format("brak prawa zapisu do folderu programu {}", dir.string()));
  return {};
}

std::expected<void, std::string> check_program_stat(const struct stat& st, const std::filesystem::path& exe,
                                                    unsigned euid) {
  if (!S_ISREG(st.st_mode)) return std::unexpected(fmt::format("{} nie jest zwykłym plikiem", exe.string()));
  if (st.st_uid != euid)
    return std::unexpected(fmt::format("plik programu {} nie należy do użytkownika", exe.string()));
  if ((st.st_mode & kOthersWrite) != 0)
    return std::unexpected(fmt::format("plik programu {} może zmieniać także ktoś inny", exe.string()));
  return {};
}

// True when `path` is `base` or lies below it (both absolute and clean).
bool is_within(const std::filesystem::path& path, const std::filesystem::path& base) {
  // Compares whole path components, so /home/user2 does not lie in /home/user. An empty base would
  // match every path, which is why callers test for an empty home first.
  auto b = base.begin(), p = path.begin();
  for (; b != base.end(); ++b, ++p) {
    if (b->empty()) continue;  // the trailing "" of "/home/u/"
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

// Links in the home path are resolved because the recorded program path is resolved too: with
// /home/u linked to /data/u, a program in /data/u/app would otherwise seem to lie outside. An
// empty result means no usable home.
std::filesystem::path clean_home(const std::filesystem::path& home) {
  if (home.empty() || !home.is_absolute()) return {};
  std::error_code ec;
  auto real = std::filesystem::weakly_canonical(home, ec);
  return ec ? home.lexically_normal() : real;
}

// The folders above the program's own folder, up to the home folder when the
// program lies in it, else up to "/": someone who can move one of them can
// put another program in this one's place.
std::expected<void, std::string> check_folders_above(const std::filesystem::path& dir,
                                                     const std::filesystem::path& home, unsigned euid) {
  if (dir == dir.root_path()) return {};
  const bool in_home = !home.empty() && is_within(dir, home);
  if (in_home && dir == home) return {};
  // For /home/u/apps/x with home /home/u this looks at /home/u/apps and /home/u, then stops. The
  // test for the root also ends the walk, as the parent of / is / again.
  for (auto up = dir.parent_path();; up = up.parent_path()) {
    struct stat st {};
    if (::stat(up.c_str(), &st) != 0)
      return std::unexpected(fmt::format("folder {}: {}", up.string(), os_error(errno)));
    if (st.st_uid != euid && st.st_uid != 0)
      return std::unexpected(fmt::format("folder {} nad programem należy do innego użytkownika", up.string()));
    // A sticky folder such as /tmp with mode 1777 passes: there only the owner of an entry or of
    // the folder, or root, can rename the entry.
    if ((st.st_mode & kOthersWrite) != 0 && (st.st_mode & S_ISVTX) == 0)
      return std::unexpected(fmt::format("folder {} nad programem może zmieniać także ktoś inny", up.string()));
    if ((in_home && up == home) || up == up.root_path()) break;
  }
  return {};
}

bool wait_child(pid_t pid, int& status) {
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) return true;
    if (errno != EINTR) return false;
  }
}

// write may take only part of the bytes, so the loop goes on from done. A write of 0 bytes counts
// as EIO, or the loop could spin forever.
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

// Six random bytes give twelve hex digits, so app becomes .app.nowy- followed by those digits.
// ensure_sodium has to run before the random call.
std::string temp_name(const std::string& base) {
  tqv_crypto::ensure_sodium();
  std::uint8_t r[6];
  randombytes_buf(r, sizeof r);
  std::string hex;
  for (auto b : r) hex += fmt::format("{:02x}", b);
  return "." + base + ".nowy-" + hex;
}

// An exclusive new file under a random hidden name beside `name`.
int create_temp(int dfd, const std::string& name, std::string& tmp) {
  // Only a taken name is tried again, up to 8 names in all; any other error ends the loop at once,
  // with its errno left for the caller's message. Mode 0600 keeps the unfinished file private
  // until fchmod.
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    tmp = temp_name(name);
    fd = ::openat(dfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  return fd;
}

// The folder's file system gives no file a second name: vfat, exFAT and CIFS
// without unix extensions answer EPERM (the program is the user's own, so
// the kernel's protected_hardlinks never does), others EOPNOTSUPP (ENOTSUP
// is the same number here); EMLINK is a file with too many names already.
bool no_hard_links(int err) { return err == EPERM || err == EOPNOTSUPP || err == EMLINK; }

// The program copied to `previous` with its mode, file and folder synced.
// The copy is written under a temporary name and renamed, so a failure
// leaves no half-written copy that put_back could take for the program.
std::expected<void, std::string> copy_previous(int dfd, const std::string& name, const std::string& previous) {
  Fd source(::openat(dfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (source.get() < 0) return std::unexpected(fmt::format("odczyt poprzedniego programu: {}", os_error(errno)));
  struct stat st {};
  if (::fstat(source.get(), &st) != 0)
    return std::unexpected(fmt::format("odczyt poprzedniego programu: {}", os_error(errno)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("poprzedni program nie jest zwykłym plikiem"));
  std::string tmp;
  Fd copy(create_temp(dfd, name, tmp));
  if (copy.get() < 0) return std::unexpected(fmt::format("plik tymczasowy kopii programu: {}", os_error(errno)));
  auto fail = [&](std::string_view what, int err) -> std::expected<void, std::string> {
    ::unlinkat(dfd, tmp.c_str(), 0);
    return std::unexpected(fmt::format("{}: {}", what, os_error(err)));
  };
  // sendfile moves the offset on by itself, so the loop has no step of its own; one call may copy
  // less than asked.
  for (off_t at = 0; at < st.st_size;) {
    ssize_t n = ::sendfile(copy.get(), source.get(), &at, static_cast<std::size_t>(st.st_size - at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("kopia poprzedniego programu", errno);
    if (n == 0) return fail("kopia poprzedniego programu", EIO);  // shorter than it was a moment ago
  }
  if (::fchmod(copy.get(), st.st_mode & 07777) != 0) return fail("prawa kopii poprzedniego programu", errno);
  if (::fsync(copy.get()) != 0) return fail("zapis kopii poprzedniego programu na dysk", errno);
  if (copy.close_now() != 0) return fail("zamknięcie kopii poprzedniego programu", errno);
  if (::renameat(dfd, tmp.c_str(), dfd, previous.c_str()) != 0) return fail("nazwa kopii poprzedniego programu", errno);
  // The copy must outlast a crash before the program it stands for is
  // replaced.
  if (::fsync(dfd) != 0) {
    const int err = errno;
    ::unlinkat(dfd, previous.c_str(), 0);
    return std::unexpected(fmt::format("zapis kopii poprzedniego programu na dysk: {}", os_error(err)));
  }
  return {};
}

}  // namespace

// Only the first call records; later ones return at once. It has to run before the program file is
// replaced, because /proc/self/exe then points to a deleted file. If the path cannot be resolved,
// exe stays empty, which check_target and exec_program refuse.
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

// True only when dpkg-query ran and found the path. A system without dpkg, a failed start and a
// child ended by a signal all give false, so false does not prove that no package owns the file.
// The query is started without a shell, and its exit status is the only answer used.
bool dpkg_lists(const std::filesystem::path& file) {
  static constexpr const char* kQuery = "/usr/bin/dpkg-query";
  if (::access(kQuery, X_OK) != 0) return false;
  std::string path = file.string();
  std::vector<char*> argv = {const_cast<char*>(kQuery), const_cast<char*>("-S"), path.data(), nullptr};
  char* env[] = {const_cast<char*>("LC_ALL=C"), const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, kQuery, &fa, nullptr, argv.data(), env);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  if (!wait_child(pid, status)) return false;
  // 0: some package lists the path; 1: none does.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// An empty HOME counts as unset, and the account's own entry is used instead; without either, home
// stays empty, which makes check_target refuse root.
TargetRules process_rules() {
  TargetRules r;
  r.euid = ::geteuid();
  if (const char* h = std::getenv("HOME"); h && *h) {
    r.home = h;
  } else if (const passwd* pw = ::getpwuid(r.euid); pw && pw->pw_dir) {
    r.home = pw->pw_dir;
  }
  r.packaged = [](const std::filesystem::path& file) {
    if (dpkg_lists(file)) return true;
    // With merged /usr the database may list /bin/x for /usr/bin/x.
    auto rel = file.lexically_relative("/usr");
    // /usr/bin/x gives bin/x and a second query for /bin/x; /home/u/x gives ../home/u/x, which
    // starts with .. and is not asked again.
    return !rel.empty() && *rel.begin() != ".." && dpkg_lists(std::filesystem::path("/") / rel);
  };
  return r;
}

std::expected<void, std::string> check_target(const std::filesystem::path& exe) {
  return check_target(exe, process_rules());
}

// The package query, which may start two child processes, comes last, after the cheap checks. The
// folder is looked at through links but the program itself with lstat, so a link in its place is
// refused as not a regular file.
std::expected<void, std::string> check_target(const std::filesystem::path& exe, const TargetRules& rules) {
  if (exe.empty() || !exe.is_absolute()) return std::unexpected(std::string("ścieżka programu nieznana"));
  const auto dir = exe.parent_path();
  const auto home = clean_home(rules.home);
  if (rules.euid == 0 && (home.empty() || home == home.root_path() || !is_within(dir, home)))
    return std::unexpected(fmt::format(
        "jako root aktualizuję tylko kopię w folderze domowym; {} należy do systemu (aktualizuje ją menedżer pakietów)",
        exe.string()));
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0)
    return std::unexpected(fmt::format("folder programu {}: {}", dir.string(), os_error(errno)));
  if (auto ok = check_folder_stat(st, dir, rules.euid); !ok) return ok;
  if (auto ok = check_folders_above(dir, home, rules.euid); !ok) return ok;
  if (::lstat(exe.c_str(), &st) != 0)
    return std::unexpected(fmt::format("plik programu {}: {}", exe.string(), os_error(errno)));
  if (auto ok = check_program_stat(st, exe, rules.euid); !ok) return ok;
  if (rules.packaged && rules.packaged(exe))
    return std::unexpected(
        fmt::format("plik programu {} należy do pakietu systemu (aktualizuje go menedżer pakietów)", exe.string()));
  return {};
}

// The header is copied out because the bytes need not be aligned for an Elf64_Ehdr; the size test
// before it keeps that copy inside the span.
std::expected<void, std::string> check_package(std::span<const std::uint8_t> bytes) {
  Elf64_Ehdr h;
  if (bytes.size() < sizeof h) return std::unexpected(std::string("pakiet nie jest programem ELF"));
  std::memcpy(&h, bytes.data(), sizeof h);
  if (std::memcmp(h.e_ident, ELFMAG, SELFMAG) != 0) return std::unexpected(std::string("pakiet nie jest programem ELF"));
  if (h.e_ident[EI_CLASS] != ELFCLASS64 || h.e_ident[EI_DATA] != ELFDATA2LSB || h.e_machine != kElfMachine)
    return std::unexpected(fmt::format("pakiet nie jest programem dla {}", kMachineName));
  // ET_DYN has to pass because position-independent programs carry it, as shared libraries do; the
  // test for an entry point of 0 sorts out libraries that cannot be started.
  if ((h.e_type != ET_EXEC && h.e_type != ET_DYN) || h.e_entry == 0)
    return std::unexpected(std::string("pakiet nie jest programem wykonywalnym"));
  return {};
}

// A null gate means that nobody can call the commit off; a null given means the rules of this
// process. An error means that the program file was not replaced; success means that the rename
// happened, even if the folder sync after it failed.
std::expected<void, std::string> install_program(const std::filesystem::path& exe, std::span<const std::uint8_t> bytes,
                                                 CommitGate* gate, const TargetRules* given) {
  const TargetRules rules = given ? *given : process_rules();
  if (auto ok = check_target(exe, rules); !ok) return ok;
  if (auto ok = check_package(bytes); !ok) return ok;
  const auto dir = exe.parent_path();
  const std::string name = exe.filename().string();
  const std::string previous = previous_program_path(exe).filename().string();

  // Everything below goes through the folder's descriptor, checked once
  // more, so that a folder swapped in meanwhile is never written.
  Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() < 0) return std::unexpected(fmt::format("folder programu {}: {}", dir.string(), os_error(errno)));
  struct stat st {};
  if (::fstat(dfd.get(), &st) != 0) return std::unexpected(fmt::format("folder programu: {}", os_error(errno)));
  if (auto ok = check_folder_stat(st, dir, rules.euid); !ok) return ok;
  if (::fstatat(dfd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(fmt::format("plik programu {}: {}", exe.string(), os_error(errno)));
  if (auto ok = check_program_stat(st, exe, rules.euid); !ok) return ok;
  // A verified update is never left for others to change.
  const mode_t mode = st.st_mode & 0777 & ~kOthersWrite;

  std::string tmp;
  Fd file(create_temp(dfd.get(), name, tmp));
  if (file.get() < 0) return std::unexpected(fmt::format("plik tymczasowy w {}: {}", dir.string(), os_error(errno)));
  bool kept = false;
  // Undoes what has been made so far: the temporary file and, once kept is set, also the second
  // name, which has no use while the old program is still in place. An err of 0 leaves out the
  // system's error text.
  auto fail = [&](std::string what, int err) -> std::expected<void, std::string> {
    ::unlinkat(dfd.get(), tmp.c_str(), 0);
    if (kept) ::unlinkat(dfd.get(), previous.c_str(), 0);
    return std::unexpected(err ? fmt::format("{}: {}", what, os_error(err)) : what);
  };
  int err = 0;
  if (!write_all(file.get(), bytes, err)) return fail("zapis nowego programu", err);
  if (::fchmod(file.get(), mode) != 0) return fail("prawa nowego programu", errno);
  // Must precede the rename, or a crash could leave the program's name on a file whose bytes never
  // reached the disk.
  if (::fsync(file.get()) != 0) return fail("zapis nowego programu na dysk", errno);
  if (file.close_now() != 0) return fail("zamknięcie nowego programu", errno);
  // The old program stays reachable under a second name (the same file, so
  // putting it back is one rename) until the new one has started; where the
  // file system has no second names, as a copy.
  if (::unlinkat(dfd.get(), previous.c_str(), 0) != 0 && errno != ENOENT)
    return fail("poprzednia kopia programu", errno);
  if (::linkat(dfd.get(), name.c_str(), dfd.get(), previous.c_str(), 0) != 0) {
    const int refused = errno;
    if (!no_hard_links(refused)) return fail("zachowanie poprzedniego programu", refused);
    if (auto copied = copy_previous(dfd.get(), name, previous); !copied) return fail(copied.error(), 0);
    TQV_INFO("app", "aktualizacja: folder programu nie przyjmuje dowiązań ({}) - poprzedni program zachowany jako kopia",
             os_error(refused));
  }
  kept = true;
  if (quitting()) return fail("instalacja przerwana: program się zamyka", 0);
  // Asked last, straight before the rename: once the commit has begun, a job that ran out of time
  // waits for the result instead of giving up. A refusal removes the new file and the kept name.
  if (gate && !gate->begin_commit()) return fail("instalacja porzucona", 0);
  // The name changes over in one step, so it always has a complete program behind it, and the
  // running process keeps its old file; opening that file for writing would fail with ETXTBSY.
  if (::renameat(dfd.get(), tmp.c_str(), dfd.get(), name.c_str()) != 0)
    return fail("podmiana programu", errno);
  // The rename has happened; a failed folder sync cannot undo it.
  if (::fsync(dfd.get()) != 0) TQV_WARN("app", "aktualizacja: fsync folderu programu: {}", os_error(errno));
  return {};
}

// /home/u/app gives /home/u/.app.poprzedni. Both lie in one folder because a hard link and a
// rename cannot cross file systems.
std::filesystem::path previous_program_path(const std::filesystem::path& exe) {
  return exe.parent_path() / ("." + exe.filename().string() + ".poprzedni");
}

// The rename uses up the kept file, so after putting back an installation's old program a second
// call reports that there is none. The folder sync is a best effort: its result does not change
// the answer.
std::expected<void, std::string> put_back_previous_program(const std::filesystem::path& exe) {
  const auto previous = previous_program_path(exe);
  struct stat st {};
  if (::lstat(previous.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::unexpected(fmt::format("brak poprzedniego programu {}", previous.string()));
  if (::rename(previous.c_str(), exe.c_str()) != 0)
    return std::unexpected(fmt::format("przywrócenie poprzedniego programu: {}", os_error(errno)));
  Fd dfd(::open(exe.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() >= 0) (void)::fsync(dfd.get());
  return {};
}

void forget_previous_program(const std::filesystem::path& exe) {
  // An empty path would yield ..poprzedni in the current folder.
  if (exe.empty()) return;
  ::unlink(previous_program_path(exe).c_str());
}

namespace {

// What close_range(CLOSE_RANGE_CLOEXEC) does, for kernels before 5.11.
std::expected<void, std::string> cloexec_listed_descriptors() {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return std::unexpected(fmt::format("/proc/self/fd: {}", os_error(errno)));
  const int own = ::dirfd(d);
  std::string failed;
  while (auto* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const int fd = std::atoi(e->d_name);
    // Descriptors 0 to 2 stay open for the new program, and the one reading this list is closed by
    // closedir.
    if (fd <= 2 || fd == own) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || (flags & FD_CLOEXEC)) continue;
    if (::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0 && failed.empty())
      failed = fmt::format("descriptor {}: {}", fd, os_error(errno));
  }
  ::closedir(d);
  if (!failed.empty()) return std::unexpected(failed);
  return {};
}

}  // namespace

// Returns only on failure, with the reason; on success the new program takes over this process and
// no destructor runs, which is why the log is flushed first.
std::string exec_program(const ProgramImage& image) {
  if (auto* l = tqv_core::log::logger()) l->flush();
  if (image.exe.empty()) return "ścieżka programu nieznana";
  // Marks the descriptors from 3 up to be closed by execve instead of closing them now, so a
  // failed execve leaves the program with its files and sockets open.
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
    const int refused = errno;
    if (auto ok = cloexec_listed_descriptors(); !ok)
      return fmt::format("close_range: {}; {}", os_error(refused), ok.error());
  }
  std::vector<char*> argv, env;
  // execve takes arrays of writable pointers ended by null. The pointers lead into these copies,
  // so the copies must neither change nor go away before the call.
  std::vector<std::string> a = image.argv, e = image.env;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : e) env.push_back(s.data());
  env.push_back(nullptr);
  ::execve(image.exe.c_str(), argv.data(), env.data());
  return fmt::format("execv {}: {}", image.exe.string(), os_error(errno));
}

}  // namespace farlin_remote_lib::updater
