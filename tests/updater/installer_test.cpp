// The program's replacement in a temporary prefix: atomic, refused for
// folders and files others control and for bytes that are no x86-64
// program, and leaving the old program whole on every failure.
#include <gtest/gtest.h>

#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "support/temp_dir.hpp"
#include "updater/installer.hpp"

namespace {

namespace upd = farlin_remote_lib::updater;
namespace fs = std::filesystem;

std::vector<std::uint8_t> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_bytes(const fs::path& p, const std::vector<std::uint8_t>& b, mode_t mode) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  ::chmod(p.c_str(), mode);
}

// A real x86-64 program: this test's own file.
const std::vector<std::uint8_t>& elf_bytes() {
  static const auto bytes = read_bytes("/proc/self/exe");
  return bytes;
}

std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  return out;
}

class Installer : public ::testing::Test {
 protected:
  void SetUp() override {
    prefix = tmp.path() / "prefix";
    fs::create_directory(prefix);
    ::chmod(prefix.c_str(), 0755);
    exe = prefix / "farlin-remote";
    old_bytes = {'o', 'l', 'd', '!', '\n'};
    write_bytes(exe, old_bytes, 0750);
  }
  void expect_old_intact() {
    EXPECT_EQ(read_bytes(exe), old_bytes);
    EXPECT_EQ(entries(prefix), std::vector<fs::path>{"farlin-remote"}) << "no temporary file may stay";
  }
  tqv_test::TempDir tmp;
  fs::path prefix, exe;
  std::vector<std::uint8_t> old_bytes;
};

TEST_F(Installer, ReplacesAtomicallyKeepingModeAndTheOldFileForItsReaders) {
  int reader = ::open(exe.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  ASSERT_TRUE(upd::check_target(exe).has_value());
  auto ok = upd::install_program(exe, elf_bytes());
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(read_bytes(exe), elf_bytes());
  EXPECT_EQ(entries(prefix), std::vector<fs::path>{"farlin-remote"});
  struct stat st {};
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  // The reader still has the old inode whole.
  char buf[16] = {};
  ASSERT_EQ(::pread(reader, buf, sizeof buf, 0), static_cast<ssize_t>(old_bytes.size()));
  EXPECT_EQ(std::string(buf, old_bytes.size()), "old!\n");
  ::close(reader);
}

TEST_F(Installer, RefusesTargetsOthersControl) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  const std::vector<Case> cases = {
      {"world-writable folder", [&] { ::chmod(prefix.c_str(), 0777); }},
      {"group-writable folder", [&] { ::chmod(prefix.c_str(), 0775); }},
      {"folder of another user", [&] { ASSERT_EQ(::chown(prefix.c_str(), 65534, 65534), 0); }},
      {"program of another user", [&] { ASSERT_EQ(::chown(exe.c_str(), 65534, 65534), 0); }},
      {"program is a link", [&] {
         fs::rename(exe, prefix / "real");
         fs::create_symlink("real", exe);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // Another owner needs root to arrange; without it the system's own
    // folder stands in.
    fs::path target = exe;
    if (::geteuid() != 0 && std::strstr(c.name, "another user")) target = "/usr/bin/env";
    else c.arrange();
    EXPECT_FALSE(upd::check_target(target).has_value());
    EXPECT_FALSE(upd::install_program(target, elf_bytes()).has_value());
    if (target == exe && !std::strstr(c.name, "link")) expect_old_intact();
    if (std::strstr(c.name, "link")) EXPECT_EQ(read_bytes(prefix / "real"), old_bytes);
    ::chmod(prefix.c_str(), 0755);
    fs::remove_all(prefix);
  }
  EXPECT_FALSE(upd::check_target("relative/farlin-remote").has_value());
  EXPECT_FALSE(upd::check_target("").has_value());
}

TEST_F(Installer, RefusesBytesThatAreNoX86_64Program) {
  auto wrong_machine = elf_bytes();
  reinterpret_cast<Elf64_Ehdr*>(wrong_machine.data())->e_machine = EM_AARCH64;
  auto object_file = elf_bytes();
  reinterpret_cast<Elf64_Ehdr*>(object_file.data())->e_type = ET_REL;
  auto bits32 = elf_bytes();
  bits32[EI_CLASS] = ELFCLASS32;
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
  EXPECT_TRUE(upd::check_package(elf_bytes()).has_value());
}

TEST_F(Installer, AWriteFailureLeavesTheOldProgram) {
  // A file size limit below the package makes the write fail half way.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto r = upd::install_program(exe, elf_bytes());
    ::_exit(r ? 0 : (r.error().find("zapis nowego programu") != std::string::npos ? 3 : 4));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  expect_old_intact();
}

TEST_F(Installer, AnAbandonedInstallationRenamesNothing) {
  upd::CommitGate gate;
  ASSERT_TRUE(gate.abandon());
  EXPECT_FALSE(upd::install_program(exe, elf_bytes(), &gate).has_value());
  expect_old_intact();

  upd::CommitGate late;
  ASSERT_TRUE(late.begin_commit());
  EXPECT_FALSE(late.abandon()) << "a rename under way is never called off";
}

TEST(Restart, ExecKeepsThePidArgvAndEnvironmentAndClosesInheritedDescriptors) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(out[1], 10);  // a descriptor without close-on-exec
    upd::ProgramImage image{"/bin/sh",
                            {"sh", "-c", "echo $$ $0 $A; [ -e /proc/self/fd/10 ] && echo open || echo closed", "zero"},
                            {"A=fromrecord"}};
    auto why = upd::exec_program(image);
    ::_exit(9);
  }
  ::close(out[1]);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(got, std::to_string(pid) + " zero fromrecord\nclosed\n");

  // An exec that cannot happen returns its reason.
  pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto why = upd::exec_program(upd::ProgramImage{"/nonexistent/farlin-remote", {"farlin-remote"}, {}});
    ::_exit(why.find("execv /nonexistent/farlin-remote") == 0 ? 3 : 4);
  }
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(WEXITSTATUS(status), 3);
}

}  // namespace
