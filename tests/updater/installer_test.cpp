// The program's replacement in a temporary prefix: atomic, refused for
// folders and files others control, for a system copy and for bytes that
// are no program for this machine, leaving the old program whole on every
// failure and kept beside the new one until it is forgotten or put back.
#include <gtest/gtest.h>

#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "support/refuse_close_range.hpp"
#include "support/refuse_syscalls.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "updater/installer.hpp"

namespace {

namespace upd = farlin_remote_lib::updater;
namespace fs = std::filesystem;

// A file that cannot be opened gives an empty vector and no error, so a vanished program shows up
// as a content mismatch.
std::vector<std::uint8_t> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The temporary stream is closed at the end of this statement, so the bytes are in the file before
// chmod. The mode is set explicitly because a newly created file's mode depends on the umask.
void write_bytes(const fs::path& p, const std::vector<std::uint8_t>& b, mode_t mode) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  ::chmod(p.c_str(), mode);
}

// A real program for this machine: this test's own file.
const std::vector<std::uint8_t>& elf_bytes() {
  // Read once and kept. Tests that need a damaged program change a copy of these bytes.
  static const auto bytes = read_bytes("/proc/self/exe");
  return bytes;
}

// install_program in a child process whose kernel refuses the given calls,
// as a file system without them would.
std::expected<void, std::string> install_refusing(const fs::path& exe, const std::vector<tqv_test::Refusal>& refused) {
  // Loaded before the fork, so the refused system calls affect the installation and not the
  // reading of the test's own file.
  const auto& bytes = elf_bytes();
  // Asking dpkg about a temporary folder tells nothing and takes seconds.
  upd::TargetRules rules = upd::process_rules();
  rules.packaged = nullptr;
  int out[2];
  if (::pipe(out) != 0) return std::unexpected(std::string("pipe"));
  pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(std::string("fork"));
  // The filter is installed only in the child because a seccomp filter cannot be removed again.
  // The child leaves through _exit, so it runs no test teardown and does not delete the parent's
  // temporary folder.
  if (pid == 0) {
    ::close(out[0]);
    // The answer on the pipe is "ok", or "!" followed by the reason. The parent cuts off the first
    // character, and an empty answer means the child died before it could write.
    std::string said = "ok";
    if (!tqv_test::refuse_syscalls(refused)) said = "!seccomp filter not installed";
    else if (auto r = upd::install_program(exe, bytes, nullptr, &rules); !r) said = "!" + r.error();
    (void)!::write(out[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string got;
  char buf[512];
  // Reads until end of file, which comes only because the parent closed its own copy of the write
  // end above.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (got == "ok") return {};
  return std::unexpected(got.empty() ? std::string("the child said nothing") : got.substr(1));
}

// Directory order is unspecified, so tests that expect two names sort them first. Hidden names are
// listed too, which is how leftover files are noticed.
std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  return out;
}

// The temporary folder stands for the user's home: the program lies in
// home/up/prefix.
class Installer : public ::testing::Test {
 protected:
  // Also called directly by the table tests to rebuild the folder and HOME for each row, so it has
  // to work repeatedly within one test. The folder modes are set by chmod so that the umask cannot
  // change what the ownership checks see.
  void SetUp() override {
    env.set("HOME", tmp.path().string());
    up = tmp.path() / "up";
    prefix = up / "prefix";
    fs::create_directories(prefix);
    ::chmod(up.c_str(), 0755);
    ::chmod(prefix.c_str(), 0755);
    exe = prefix / "farlin-remote";
    // Five bytes that are no ELF program: the old file may be anything, as only the new one has to
    // pass the package check.
    old_bytes = {'o', 'l', 'd', '!', '\n'};
    write_bytes(exe, old_bytes, 0750);
  }
  // Compares the whole listing, so a leftover temporary file or a kept copy fails the test even
  // when the program itself is unchanged.
  void expect_old_intact() {
    EXPECT_EQ(read_bytes(exe), old_bytes);
    EXPECT_EQ(entries(prefix), std::vector<fs::path>{"farlin-remote"}) << "no temporary or kept file may stay";
  }
  tqv_test::ScopedEnv env;
  tqv_test::TempDir tmp;
  fs::path up, prefix, exe;
  std::vector<std::uint8_t> old_bytes;
};

TEST_F(Installer, ReplacesAtomicallyKeepingModeAndTheOldFileForItsReaders) {
  // The descriptor stays bound to the old inode. Replacing the name by a rename leaves that inode
  // alone, while writing into the file in place would change what this reader sees.
  int reader = ::open(exe.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  ASSERT_TRUE(upd::check_target(exe).has_value());
  auto ok = upd::install_program(exe, elf_bytes());
  // The macro evaluates the streamed text only on failure, so error() is never called on a result
  // that holds a value.
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(read_bytes(exe), elf_bytes());
  std::vector<fs::path> names = entries(prefix);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<fs::path>{".farlin-remote.poprzedni", "farlin-remote"}));
  EXPECT_EQ(read_bytes(upd::previous_program_path(exe)), old_bytes) << "the old program is kept until forgotten";
  struct stat st {};
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  // The new file takes over the 0750 that SetUp gave the old one.
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  // The reader still has the old inode whole.
  char buf[16] = {};
  // Asks for 16 bytes and must get exactly 5, the old length, so neither truncation nor the new
  // content can slip through.
  ASSERT_EQ(::pread(reader, buf, sizeof buf, 0), static_cast<ssize_t>(old_bytes.size()));
  EXPECT_EQ(std::string(buf, old_bytes.size()), "old!\n");
  ::close(reader);
}

TEST_F(Installer, TheKeptProgramGoesBackOrIsForgotten) {
  ASSERT_TRUE(upd::install_program(exe, elf_bytes()).has_value());
  ASSERT_TRUE(upd::put_back_previous_program(exe).has_value());
  expect_old_intact();
  // Putting back uses up the kept file. A second call has to report an error and leave the program
  // as it is.
  EXPECT_FALSE(upd::put_back_previous_program(exe).has_value()) << "nothing is kept any more";
  EXPECT_EQ(read_bytes(exe), old_bytes);

  ASSERT_TRUE(upd::install_program(exe, elf_bytes()).has_value());
  upd::forget_previous_program(exe);
  EXPECT_EQ(entries(prefix), std::vector<fs::path>{"farlin-remote"});
  EXPECT_EQ(read_bytes(exe), elf_bytes());

  // A second installation keeps the program it replaces, not an older one.
  ASSERT_TRUE(upd::install_program(exe, elf_bytes()).has_value());
  ASSERT_TRUE(upd::put_back_previous_program(exe).has_value());
  // The program was already the ELF file before this last installation, so the ELF bytes come
  // back. Getting "old!" here would mean that an older kept copy had survived.
  EXPECT_EQ(read_bytes(exe), elf_bytes());
}

TEST_F(Installer, RefusesTargetsOthersControl) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  // Each arrangement spoils one thing in an otherwise acceptable layout, so a refusal can be
  // traced to that one condition.
  const std::vector<Case> cases = {
      {"world-writable folder", [&] { ::chmod(prefix.c_str(), 0777); }},
      {"group-writable folder", [&] { ::chmod(prefix.c_str(), 0775); }},
      {"group-writable program", [&] { ::chmod(exe.c_str(), 0770); }},
      {"other-writable program", [&] { ::chmod(exe.c_str(), 0757); }},
      {"group-writable folder above", [&] { ::chmod(up.c_str(), 0775); }},
      {"world-writable folder above without the sticky bit", [&] { ::chmod(up.c_str(), 0777); }},
      {"folder of another user", [&] { ASSERT_EQ(::chown(prefix.c_str(), 65534, 65534), 0); }},
      {"program of another user", [&] { ASSERT_EQ(::chown(exe.c_str(), 65534, 65534), 0); }},
      {"program is a link", [&] {
         fs::rename(exe, prefix / "real");
         // The link is relative, so it resolves inside the same folder to the renamed program.
         fs::create_symlink("real", exe);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous row removed the whole tree, so it is built anew before it is arranged.
    SetUp();
    // Another owner needs root to arrange; without it the system's own
    // folder stands in.
    fs::path target = exe;
    if (::geteuid() != 0 && std::strstr(c.name, "another user")) target = "/usr/bin/env";
    else c.arrange();
    EXPECT_FALSE(upd::check_target(target).has_value());
    // install_program is called without relying on the check above: it has to refuse such a target
    // by itself.
    EXPECT_FALSE(upd::install_program(target, elf_bytes()).has_value());
    // The link case leaves two names in the folder, so the listing check does not fit it. The next
    // line checks instead that the file behind the link was not written through.
    if (target == exe && !std::strstr(c.name, "link")) expect_old_intact();
    if (std::strstr(c.name, "link")) EXPECT_EQ(read_bytes(prefix / "real"), old_bytes);
    ::chmod(prefix.c_str(), 0755);
    ::chmod(up.c_str(), 0755);
    fs::remove_all(up);
  }
  EXPECT_FALSE(upd::check_target("relative/farlin-remote").has_value());
  EXPECT_FALSE(upd::check_target("").has_value());
}

TEST_F(Installer, AcceptsWhatOnlyThisUserCanChange) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  const std::vector<Case> cases = {
      {"a private prefix in the home folder", [] {}},
      {"a sticky shared folder above, as /tmp is", [&] { ::chmod(up.c_str(), 01777); }},
      {"the program's own folder is the home folder", [&] { env.set("HOME", prefix.string()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Also sets HOME back to the temporary folder, which the last case changes.
    SetUp();
    c.arrange();
    auto ok = upd::check_target(exe);
    EXPECT_TRUE(ok.has_value()) << ok.error();
    ::chmod(up.c_str(), 0755);
  }
  // Outside the home folder every folder up to "/" counts: here /tmp
  // (sticky) and "/". Only root is refused such a copy.
  env.set("HOME", (tmp.path() / "elsewhere").string());
  // An ordinary user is expected to be accepted here and root to be refused, so the same line
  // holds for both kinds of test run.
  EXPECT_EQ(upd::check_target(exe).has_value(), ::geteuid() != 0);
}

TEST_F(Installer, AsRootOnlyACopyInTheHomeFolderIsReplaced) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  struct Case {
    const char* name;
    fs::path exe;
    fs::path home;
  };
  const std::vector<Case> cases = {
      {"a system folder", "/usr/bin/env", tmp.path()},
      {"a copy outside the home folder", exe, tmp.path() / "elsewhere"},
      {"a home folder of \"/\"", exe, "/"},
      {"no home folder", exe, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The variable and the rule are both set to the row's home, so the refusal does not depend on
    // which of the two is consulted.
    if (c.home.empty()) env.unset("HOME");
    else env.set("HOME", c.home.string());
    upd::TargetRules rules = upd::process_rules();
    rules.home = c.home;
    auto refused = upd::check_target(c.exe, rules);
    ASSERT_FALSE(refused.has_value());
    // The wording is checked because these targets could also be refused for their owner or mode.
    // Only "jako root" shows that the rule for root applied.
    EXPECT_NE(refused.error().find("jako root"), std::string::npos) << refused.error();
    EXPECT_FALSE(upd::install_program(c.exe, elf_bytes(), nullptr, &rules).has_value());
    if (c.exe == exe) expect_old_intact();
  }
  env.set("HOME", tmp.path().string());
  // The counterpart to the rows above: the same file passes once the home folder contains it.
  EXPECT_TRUE(upd::check_target(exe).has_value()) << "root's own copy in its home";
}

TEST_F(Installer, AFileAPackageListsIsNeverReplaced) {
  upd::TargetRules rules = upd::process_rules();
  // Claims only the test's program as packaged. The file is otherwise acceptable, so the refusal
  // has to come from this answer.
  rules.packaged = [&](const fs::path& p) { return p == exe; };
  auto refused = upd::check_target(exe, rules);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("pakietu"), std::string::npos) << refused.error();
  EXPECT_FALSE(upd::install_program(exe, elf_bytes(), nullptr, &rules).has_value());
  expect_old_intact();

  // The rules above have been checked by now; only the part that asks the real dpkg database is
  // skipped.
  if (::access("/usr/bin/dpkg-query", X_OK) != 0) GTEST_SKIP() << "no dpkg here";
  const auto packaged = upd::process_rules().packaged;
  EXPECT_TRUE(upd::dpkg_lists("/usr/bin/dpkg-query"));
  EXPECT_TRUE(packaged("/usr/bin/dpkg-query"));
  EXPECT_TRUE(packaged("/usr/bin/ls")) << "listed as /bin/ls with merged /usr";
  EXPECT_FALSE(packaged(exe));
  // The path is an argument, never shell text.
  const fs::path odd = prefix / "x$(touch pwned);touch pwned2";
  // If a shell ever saw this name, its touch commands would run and leave files behind. The checks
  // below look for them in the prefix and in the working directory.
  write_bytes(odd, old_bytes, 0700);
  EXPECT_FALSE(packaged(odd));
  EXPECT_FALSE(fs::exists(prefix / "pwned"));
  EXPECT_FALSE(fs::exists("pwned2"));
}

TEST_F(Installer, RefusesBytesThatAreNoX86_64Program) {
  auto wrong_machine = elf_bytes();
  // Changes a single field in a copy of a valid program, so everything else in the header stays
  // right and the refusal must come from that field.
  auto& machine = reinterpret_cast<Elf64_Ehdr*>(wrong_machine.data())->e_machine;
  machine = machine == EM_X86_64 ? EM_AARCH64 : EM_X86_64;
  auto object_file = elf_bytes();
  reinterpret_cast<Elf64_Ehdr*>(object_file.data())->e_type = ET_REL;
  auto bits32 = elf_bytes();
  bits32[EI_CLASS] = ELFCLASS32;
  // The truncated case keeps 20 of the 64 header bytes: the 16 identification bytes, the type and
  // the machine. Those fields are all correct, so only a length check can refuse it.
  const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> cases = {
      {"text", {'#', '!', '/', 'b', 'i', 'n', '/', 's', 'h', '\n'}},
      {"empty", {}},
      {"truncated header", std::vector<std::uint8_t>(elf_bytes().begin(), elf_bytes().begin() + 20)},
      {"other machine", wrong_machine},
      {"relocatable object", object_file},
      {"32-bit", bits32},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(upd::check_package(bytes).has_value());
    EXPECT_FALSE(upd::install_program(exe, bytes).has_value());
    expect_old_intact();
  }
  // Shows that the unmodified bytes pass, so the refusals above are not caused by the test's own
  // file.
  EXPECT_TRUE(upd::check_package(elf_bytes()).has_value());
}

TEST_F(Installer, AWriteFailureLeavesTheOldProgram) {
  // A file size limit below the package makes the write fail half way.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write past 4096 bytes fails with an error instead of killing the
    // process. The limit is set in the child because an unprivileged process cannot raise a
    // lowered hard limit again.
    struct rlimit lim {4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto r = upd::install_program(exe, elf_bytes());
    ::_exit(r ? 0 : (r.error().find("zapis nowego programu") != std::string::npos ? 3 : 4));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // 3 means the error named the writing of the new program, 4 some other error, and 0 an
  // installation that went through despite the limit.
  EXPECT_EQ(WEXITSTATUS(status), 3);
  expect_old_intact();
}

TEST_F(Installer, AnAbandonedInstallationRenamesNothing) {
  upd::CommitGate gate;
  // The two calls on the gate exclude each other and the first one wins: after abandon() the
  // installer gets no commit, and after begin_commit() abandon() returns false.
  ASSERT_TRUE(gate.abandon());
  EXPECT_FALSE(upd::install_program(exe, elf_bytes(), &gate).has_value());
  expect_old_intact();

  upd::CommitGate late;
  ASSERT_TRUE(late.begin_commit());
  EXPECT_FALSE(late.abandon()) << "a rename under way is never called off";
}

TEST_F(Installer, WhereTheFolderTakesNoHardLinksTheOldProgramIsKeptAsACopy) {
  // vfat, exFAT and CIFS without unix extensions refuse a second name with
  // EPERM; others answer EOPNOTSUPP, or EMLINK for a file with too many.
  using tqv_test::Refusal;
  // Both system calls are refused because a C library may implement link() through either of them.
  auto links = [](int err) { return std::vector<Refusal>{{__NR_link, err}, {__NR_linkat, err}}; };
  auto also = [](std::vector<Refusal> r, std::vector<Refusal> more) {
    r.insert(r.end(), more.begin(), more.end());
    return r;
  };
  struct Row {
    const char* name;
    std::vector<Refusal> refused;
    std::string error;  // empty: installs
  };
  // The first three errors mean that the folder cannot hold another link, so a copy is made
  // instead. EIO is a real failure and must be reported. The last two rows break the copy itself
  // at different steps, and each has its own message.
  const std::vector<Row> rows = {
      {"no hard links (EPERM)", links(EPERM), ""},
      {"no hard links (EOPNOTSUPP)", links(EOPNOTSUPP), ""},
      {"too many links (EMLINK)", links(EMLINK), ""},
      {"a link failing otherwise is no reason to copy", links(EIO),
       "zachowanie poprzedniego programu: Input/output error"},
      {"the copy fails half way", also(links(EPERM), {{__NR_sendfile, EIO}}),
       "kopia poprzedniego programu: Input/output error"},
      {"the copy cannot take its name",
       also(links(EPERM), {{__NR_rename, EIO}, {__NR_renameat, EIO}, {__NR_renameat2, EIO}}),
       "nazwa kopii poprzedniego programu: Input/output error"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(prefix);
    fs::create_directories(prefix);
    ::chmod(prefix.c_str(), 0755);
    write_bytes(exe, old_bytes, 0750);
    auto r = install_refusing(exe, row.refused);
    // Brings both outcomes into one string, so a filter that could not be installed is noticed
    // before it is mistaken for an installation error.
    const std::string said = r ? "installed" : r.error();
    ASSERT_NE(said, "seccomp filter not installed");
    if (!row.error.empty()) {
      EXPECT_EQ(said, row.error);
      expect_old_intact();
      continue;
    }
    EXPECT_TRUE(r.has_value()) << r.error();
    // EXPECT does not stop the row, so without this the checks below would add failures that only
    // follow from the first.
    if (!r) continue;
    EXPECT_EQ(read_bytes(exe), elf_bytes());
    const auto kept = upd::previous_program_path(exe);
    EXPECT_EQ(read_bytes(kept), old_bytes) << "the old program is kept byte for byte";
    struct stat st {};
    // lstat does not follow links, so a symbolic link under the kept name would fail the
    // regular-file check.
    ASSERT_EQ(::lstat(kept.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mask 07777 includes the setuid, setgid and sticky bits, so the copy must not gain any of
    // them either.
    EXPECT_EQ(st.st_mode & 07777, 0750u) << "with its mode";
    std::vector<fs::path> names = entries(prefix);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<fs::path>{".farlin-remote.poprzedni", "farlin-remote"}));
    // A kept copy has to serve as well as a kept hard link: it goes back under the program's name,
    // with the mode it had.
    ASSERT_TRUE(upd::put_back_previous_program(exe).has_value());
    expect_old_intact();
    ASSERT_EQ(::stat(exe.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
  }
}

TEST(Restart, ExecKeepsThePidArgvAndEnvironmentAndClosesInheritedDescriptors) {
  // A kernel before 5.11 refuses close_range's close-on-exec flag; the
  // descriptors are then marked one by one.
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "close_range refused" : "close_range available");
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::dup2(out[1], 1);
      ::dup2(out[1], 10);  // descriptors without close-on-exec
      ::dup2(out[1], 200);
      // The filter is tried out before use: asking for the close-on-exec flag must fail with
      // EINVAL. Otherwise the fallback would not be exercised and the row would pass without
      // testing it.
      if (refused) {
        if (!tqv_test::refuse_close_range()) ::_exit(7);
        if (::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */) == 0 || errno != EINVAL) ::_exit(8);
      }
      // "zero" becomes $0 and A comes from the given environment. The shell lists its own
      // descriptors and grep -x matches whole lines, so only 10 or 200 themselves count as open.
      // PATH is needed to find ls and grep.
      upd::ProgramImage image{
          "/bin/sh",
          {"sh", "-c", "echo $$ $0 $A; ls /proc/self/fd | grep -qxE '10|200' && echo open || echo closed", "zero"},
          {"A=fromrecord", "PATH=/usr/bin:/bin"}};
      // Returns only when the exec failed, so reaching the next lines is already an error and ends
      // in exit code 9.
      auto why = upd::exec_program(image);
      std::fprintf(stderr, "%s\n", why.c_str());
      ::_exit(9);
    }
    ::close(out[1]);
    std::string got;
    char buf[256];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 7) << "seccomp filter not installed";
    ASSERT_NE(WEXITSTATUS(status), 8) << "the filter did not refuse close_range";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the exec did not happen";
    // For a child with pid 1234 the text is "1234 zero fromrecord" and then "closed". The equal
    // pid shows that the process was replaced in place and no new one was started.
    EXPECT_EQ(got, std::to_string(pid) + " zero fromrecord\nclosed\n");
  }

  int status = 0;
  pid_t pid;
  // An exec that cannot happen returns its reason.
  pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Exit code 3 requires the reason to begin with "execv" and the path, since find() must return
    // position 0; any other wording gives 4.
    auto why = upd::exec_program(upd::ProgramImage{"/nonexistent/farlin-remote", {"farlin-remote"}, {}});
    ::_exit(why.find("execv /nonexistent/farlin-remote") == 0 ? 3 : 4);
  }
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(WEXITSTATUS(status), 3);
}

}  // namespace
