/*
 * Loads and saves the settings record against real files in a temporary directory and checks both
 * the record and what lies on disk. A load also writes: it merges config.json with identity.json,
 * repairs or sets aside what it cannot use, and stores the result, so most tests prepare files,
 * call Config::load and read the files back. The environment decides the default device name and
 * where identity.json lies, hence the scoped variables. FileSeams replaces the password hashing or
 * the setting aside where a test needs a fixed result or a failure; the last tests use leftover
 * files and a tiny mounted disk.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/build_settings.hpp"
#include "auth/unattended_auth.hpp"
#include "config/config.hpp"
#include "config/signal_url.hpp"
#include "identity/identity_file.hpp"
#include "config/save_error.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_mount.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "trust/trust_store.hpp"

namespace {

namespace stdfs = std::filesystem;
using farlin_remote_lib::config::Config;
using farlin_remote_lib::config::FileSeams;
using farlin_remote_lib::identity::Identity;
using tqv_test::read_file;
using tqv_test::write_file;

// The key config_json puts into config.json. Tests see that the file was rejected when the loaded
// key is a different one.
const std::string kKeyA = std::string(64, 'a');
// Also 64 digits, but with upper-case ones among them: such a key is accepted and kept as written.
const std::string kKeyB = "0123456789abcdefABCDEF0123456789abcdef0123456789abcdef0123456789";

// One data directory of a test instance: config.json and identity.json lie
// side by side in it.
struct Instance {
  tqv_test::TempDir dir;
  tqv_test::ScopedEnv env;
  // With TQV_DATA_DIR set, identity.json lands in the directory passed to load; without it, it
  // would go below XDG_DATA_HOME. The fixed computer name makes the default device name
  // predictable.
  Instance() {
    env.set("TQV_DATA_DIR", dir.path().string());
    env.set("COMPUTERNAME", "pc-7");
  }
  stdfs::path config() const { return dir / "config.json"; }
  stdfs::path identity() const { return dir / "identity.json"; }
  bool has(const stdfs::path& p) const { return stdfs::exists(p); }
};

// A complete, valid config.json with optional further members at its end. Some rows edit it by
// offset and rely on device_key coming first: the opening text takes 16 characters, so the key's
// digits fill offsets 16 to 79. Erasing offset 18 leaves 63 digits, and a "g" at offset 20 makes
// the key non-hex. Changing the start of this text shifts those edits.
std::string config_json(const std::string& members) {
  return "{\"device_key\": \"" + kKeyA + "\", \"name\": \"n\", \"signal_url\": \"" +
         farlin_remote_lib::config::default_signal_url() + "\"" + (members.empty() ? "" : ", " + members) + "}";
}

// The key is a parameter here, so that a row can give the two files different keys and see which
// one is taken.
std::string identity_json(const std::string& key, const std::string& members = "") {
  return "{\"device_key\": \"" + key + "\"" + (members.empty() ? "" : ", " + members) + "}";
}

// One row of LoadCases. A file left as nullopt is not written, so the load finds it missing. Empty
// seams mean the real functions; in a filled FileSeams the first member hashes a password and the
// second sets a damaged file aside.
struct Case {
  const char* name;
  std::optional<std::string> config_file, identity_file;
  std::function<void(const Config&, const Instance&)> check;
  FileSeams seams = {};
};

// Shows that a rejected config.json gave none of its settings to the record, not even the valid
// ones. The key, the id and the password hash are left to the caller, since identity.json can
// still supply them.
void expect_defaults_besides_identity(const Config& c) {
  EXPECT_EQ(c.name, "pc-7");
  EXPECT_EQ(c.signal_url, farlin_remote_lib::config::default_signal_url());
  EXPECT_FALSE(c.force_relay);
  EXPECT_FALSE(c.scam_warning_seen);
  EXPECT_EQ(c.autostart, farlin_remote_lib::app_context::kBackgroundStartByDefault);
  EXPECT_TRUE(c.allow_own_devices);
  EXPECT_FALSE(c.allow_own_device_files);
}

// Each row gets a fresh Instance, so nothing one load writes reaches the next. The rows go from a
// first start through damaged keys, merging and old plain passwords to address changes and JSON
// that must be refused or tolerated.
TEST(ConfigFiles, LoadCases) {
  const Case cases[] = {
      {"first start", std::nullopt, std::nullopt,
       [](const Config& c, const Instance& in) {
         EXPECT_TRUE(farlin_remote_lib::identity::is_device_key(c.device_key));
         // is_device_key lets upper-case digits pass as well; a generated key is held to lower
         // case here.
         EXPECT_EQ(c.device_key.find_first_not_of("0123456789abcdef"), std::string::npos);
         EXPECT_EQ(c.device_id, std::nullopt);
         expect_defaults_besides_identity(c);
         auto id = farlin_remote_lib::identity::read_identity(in.identity());
         ASSERT_TRUE(id);
         EXPECT_EQ(id->device_key, c.device_key);
         // Without a password the member is left out of identity.json, whereas config.json carries
         // it as null.
         EXPECT_EQ(read_file(in.identity()).find("unattended_password_hash"), std::string::npos);
         EXPECT_TRUE(in.has(in.config()));
       }},
      {"63-digit key drops every setting", config_json("\"autostart\": false").replace(18, 1, ""),
       identity_json(kKeyB, "\"device_id\": \"123456789\""),
       [](const Config& c, const Instance&) {
         // One missing digit rejects config.json as a whole; key and id then come from
         // identity.json.
         EXPECT_EQ(c.device_key, kKeyB);
         EXPECT_EQ(c.device_id, "123456789");
         expect_defaults_besides_identity(c);
       }},
      {"non-hex key drops every setting", config_json("\"force_relay\": true").replace(20, 1, "g"),
       identity_json(kKeyB),
       [](const Config& c, const Instance&) {
         // The file's force_relay was true and valid, yet it is lost with the bad key: settings
         // are not rescued one by one.
         EXPECT_EQ(c.device_key, kKeyB);
         expect_defaults_besides_identity(c);
       }},
      {"identity.json's null id wins", config_json("\"device_id\": \"111222333\", \"force_relay\": true"),
       identity_json(kKeyB, "\"device_id\": null"),
       [](const Config& c, const Instance&) {
         // A null id in identity.json is a statement, not a gap: it beats the 111222333 of
         // config.json. The setting beside that id still counts, because config.json itself is
         // valid.
         EXPECT_EQ(c.device_id, std::nullopt);
         EXPECT_EQ(c.device_key, kKeyB);
         EXPECT_TRUE(c.force_relay);
       }},
      {"hash only in identity.json", config_json(""), identity_json(kKeyA, "\"unattended_password_hash\": \"$h\""),
       [](const Config& c, const Instance& in) {
         EXPECT_EQ(c.unattended_password_hash, "$h");
         // The load rewrites both files and keeps the hash in identity.json alone, with null in
         // config.json.
         EXPECT_NE(read_file(in.config()).find("\"unattended_password_hash\": null"), std::string::npos);
         EXPECT_NE(read_file(in.identity()).find("\"unattended_password_hash\": \"$h\""), std::string::npos);
       }},
      {"legacy password alone becomes a PHC hash", config_json("\"unattended_password\": \"tajne-haslo-1\""),
       std::nullopt,
       [](const Config& c, const Instance& in) {
         ASSERT_TRUE(c.unattended_password_hash);
         EXPECT_TRUE(c.unattended_password_hash->starts_with("$argon2id$v=19$"));
         // Checked by verifying the password against the hash, since the salt keeps the hash text
         // from being known beforehand.
         EXPECT_TRUE(tqv_core::auth::check_unattended_password("tajne-haslo-1", *c.unattended_password_hash));
         EXPECT_EQ(c.unattended_password, std::nullopt);
         // The plain password must be gone from both files once the load is over, and its hash
         // stored, or the next start would have neither.
         EXPECT_EQ(read_file(in.config()).find("tajne-haslo-1"), std::string::npos);
         EXPECT_EQ(read_file(in.identity()).find("tajne-haslo-1"), std::string::npos);
         EXPECT_NE(read_file(in.identity()).find(*c.unattended_password_hash), std::string::npos);
       }},
      {"legacy password in identity.json too", config_json(""),
       identity_json(kKeyA, "\"unattended_password\": \"stare\""),
       [](const Config& c, const Instance& in) {
         EXPECT_EQ(c.unattended_password_hash, "hashed:stare");
         // Searched with both quotes: the new value "hashed:stare" ends in the same word, but only
         // the old one has a quote right before it.
         EXPECT_EQ(read_file(in.identity()).find("\"stare\""), std::string::npos);
       },
       {[](std::string_view p) { return std::optional<std::string>("hashed:" + std::string(p)); }, {}}},
      {"legacy plus hash keeps the hash", config_json("\"unattended_password\": \"x\""),
       identity_json(kKeyA, "\"unattended_password_hash\": \"$h\""),
       [](const Config& c, const Instance& in) {
         EXPECT_EQ(c.unattended_password_hash, "$h");
         EXPECT_EQ(read_file(in.config()).find("\"x\""), std::string::npos);
       },
       {[](std::string_view) -> std::optional<std::string> {
          // Reached only if the load hashes the old password although identity.json already has a
          // hash; the existing hash has to win untouched.
          ADD_FAILURE() << "hashed although a hash exists";
          return std::nullopt;
        },
        {}}},
      {"empty legacy password is dropped", config_json("\"unattended_password\": \"\""), std::nullopt,
       [](const Config& c, const Instance&) { EXPECT_EQ(c.unattended_password_hash, std::nullopt); }},
      {"failed hash fails closed", config_json("\"unattended_password\": \"p\""), std::nullopt,
       [](const Config& c, const Instance&) { EXPECT_EQ(c.unattended_password_hash, std::string()); },
       {[](std::string_view) -> std::optional<std::string> { return std::nullopt; }, {}}},
      {"fallback address becomes the default",
       config_json("\"force_relay\": true")
           .replace(config_json("").find("wss://"), farlin_remote_lib::config::default_signal_url().size(),
                    farlin_remote_lib::config::fallback_signal_url()),
       std::nullopt,
       [](const Config& c, const Instance& in) {
         // The row swaps the address at an offset found in the text without extra members; it
         // holds because those members come after the address. The load turns the fallback back
         // into the default, on disk too, and keeps the other settings.
         EXPECT_EQ(c.signal_url, farlin_remote_lib::config::default_signal_url());
         EXPECT_TRUE(c.force_relay);
         EXPECT_NE(read_file(in.config()).find(farlin_remote_lib::config::default_signal_url()), std::string::npos);
       }},
      {"other address stays", config_json("").replace(config_json("").find("wss://"), 6, "WSS://"), std::nullopt,
       [](const Config& c, const Instance&) { EXPECT_TRUE(c.signal_url.starts_with("WSS://")); }},
      {"repeated key", config_json("\"force_relay\": true, \"force_relay\": true"), std::nullopt,
       [](const Config& c, const Instance&) {
         // A repeated member rejects the file even when both values agree. With no identity.json
         // to fall back on, a new key is made, which is how the row notices.
         EXPECT_FALSE(c.force_relay);
         EXPECT_NE(c.device_key, kKeyA);
       }},
      {"boolean as string", config_json("\"autostart\": \"false\""), std::nullopt,
       [](const Config& c, const Instance&) {
         // A string is not converted to a boolean. Where background start is off by default this
         // value looks the same either way, so the changed key is the firmer sign of the
         // rejection.
         EXPECT_EQ(c.autostart, farlin_remote_lib::app_context::kBackgroundStartByDefault);
         EXPECT_NE(c.device_key, kKeyA);
       }},
      {"missing required name", "{\"device_key\": \"" + kKeyA + "\", \"signal_url\": \"x\"}", std::nullopt,
       [](const Config& c, const Instance&) { EXPECT_NE(c.device_key, kKeyA); }},
      {"unknown keys ignored, trailing white space", config_json("\"later\": [1, {\"a\": 2}]") + " \n",
       std::nullopt, [](const Config& c, const Instance&) { EXPECT_EQ(c.device_key, kKeyA); }},
      {"trailing text", config_json("") + " x", std::nullopt,
       [](const Config& c, const Instance&) { EXPECT_NE(c.device_key, kKeyA); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Instance in;
    if (c.config_file) write_file(in.config(), *c.config_file);
    if (c.identity_file) write_file(in.identity(), *c.identity_file);
    // The files must be in place before this call, which reads and then writes them; check looks
    // at the state it left.
    const Config loaded = Config::load(in.dir.path(), c.seams);
    c.check(loaded, in);
    // What was saved reads back as what was loaded.
    EXPECT_EQ(farlin_remote_lib::config::read_config_file(in.config()).value->device_key, loaded.device_key);
    // The hash is compared through identity.json, because config.json does not hold it.
    EXPECT_EQ(farlin_remote_lib::identity::read_identity(in.identity())->unattended_password_hash,
              loaded.unattended_password_hash);
  }
}

// A development build (no release key) leaves background start off until
// the user switches it on: its autostart entry would start a program of a
// build folder at every login, and fail once the checkout is gone. The
// user's own choice in config.json stays.
TEST(ConfigFiles, ADevelopmentBuildLeavesBackgroundStartOff) {
  if (!farlin_remote_lib::app_context::kReleaseKey.empty()) GTEST_SKIP() << "a release build";
  // The first two rows get the default, once with no file and once with a valid file that lacks
  // the member; the other two carry an explicit value, which must survive.
  const struct {
    const char* name;
    std::optional<std::string> config_file;
    bool autostart;
  } rows[] = {
      {"first start", std::nullopt, false},
      {"settings without the key", config_json(""), false},
      {"switched on", config_json("\"autostart\": true"), true},
      {"switched off", config_json("\"autostart\": false"), false},
  };
  for (const auto& row : rows) {
    Instance inst;
    if (row.config_file) write_file(inst.config(), *row.config_file);
    EXPECT_EQ(Config::load(inst.dir.path()).autostart, row.autostart) << row.name;
    EXPECT_EQ(Config::defaults().autostart, false) << row.name;
  }
}

TEST(ConfigFiles, EmptyComputerNameGivesTheProductName) {
  tqv_test::ScopedEnv env;
  env.set("COMPUTERNAME", "");
  EXPECT_EQ(farlin_remote_lib::config::default_device_name(), "Farlin Remote");
  // The byte 0xff cannot occur in UTF-8, so this name is treated like an empty one.
  env.set("COMPUTERNAME", "Biuro\xff");
  EXPECT_EQ(farlin_remote_lib::config::default_device_name(), "Farlin Remote");
  env.set("COMPUTERNAME", "Biuro-2");
  EXPECT_EQ(Config::defaults().name, "Biuro-2");
  // Unset differs from empty: the name may then depend on the machine, so the test asks just that
  // there is one.
  env.unset("COMPUTERNAME");
  EXPECT_FALSE(farlin_remote_lib::config::default_device_name().empty());
}

TEST(ConfigFiles, UnchangedIdentityIsNotRewritten) {
  Instance in;
  const Config first = Config::load(in.dir.path());
  // A file that is replaced gets a new inode, so an equal inode number before and after shows that
  // identity.json was left alone.
  struct stat before {};
  ASSERT_EQ(::stat(in.identity().c_str(), &before), 0);
  const Config second = Config::load(in.dir.path());
  struct stat after {};
  ASSERT_EQ(::stat(in.identity().c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(first, second);

  // The counterpart: a changed id does replace the file, which proves that the inode comparison
  // can notice a write.
  Config changed = second;
  changed.device_id = "123456789";
  ASSERT_TRUE(changed.save(in.dir.path()));
  ASSERT_EQ(::stat(in.identity().c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);
}

TEST(ConfigFiles, DamagedFilesAreSetAsideWithTheirBytes) {
  Instance in;
  tqv_test::LogCapture log;
  // Damaged by a second "name"; the identity text below breaks off in mid-object but still
  // contains a whole key, which matters for the log check at the end.
  const std::string broken_config = config_json("\"name\": \"twice\"");
  const std::string broken_identity = "{\"device_key\": \"" + kKeyB + "\", ";
  write_file(in.config(), broken_config);
  write_file(in.identity(), broken_identity);
  const Config c = Config::load(in.dir.path());

  std::vector<std::string> aside;
  for (const auto& e : stdfs::directory_iterator(in.dir.path())) {
    auto name = e.path().filename().string();
    if (name.find(".bad-") != std::string::npos) aside.push_back(name);
  }
  // A directory is listed in no fixed order; sorted, the config file's copy comes first.
  std::sort(aside.begin(), aside.end());
  ASSERT_EQ(aside.size(), 2u);
  EXPECT_TRUE(aside[0].starts_with("config.json.bad-"));
  EXPECT_TRUE(aside[1].starts_with("identity.json.bad-"));
  EXPECT_EQ(read_file(in.dir / aside[0]), broken_config);
  EXPECT_EQ(read_file(in.dir / aside[1]), broken_identity);
  // The fresh files are the loaded record.
  EXPECT_EQ(farlin_remote_lib::config::read_config_file(in.config()).value, c);
  EXPECT_EQ(log.count(tqv_core::log::Level::Warn, "uszkodzony plik"), 2u);
  // Neither the key in the damaged identity file nor the one now in use may appear in a log
  // message.
  for (const auto& r : log.records()) {
    EXPECT_EQ(r.message.find(kKeyB), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find(c.device_key), std::string::npos) << r.message;
  }
}

TEST(ConfigFiles, DamagedFileThatCannotBeSetAsideIsNotWritten) {
  Instance in;
  tqv_test::LogCapture log;
  write_file(in.config(), "{not json");
  // Keeps the real hashing and makes setting aside fail, as on a file that may not be renamed.
  FileSeams refuse{{}, [](const stdfs::path&) -> std::expected<stdfs::path, std::string> {
                     return std::unexpected(std::string("Operation not permitted"));
                   }};
  Config c = Config::load(in.dir.path(), refuse);
  EXPECT_EQ(read_file(in.config()), "{not json");
  EXPECT_TRUE(farlin_remote_lib::identity::read_identity(in.identity()));  // the other file is written

  c.force_relay = true;
  // Saving over the damaged file would destroy bytes that could not be kept, so save must refuse
  // as well and pass on the cause. The load and this save each warn, hence at least two entries.
  auto saved = c.save(in.dir.path(), refuse);
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().find("Operation not permitted"), std::string::npos);
  EXPECT_EQ(read_file(in.config()), "{not json");
  EXPECT_GE(log.count(tqv_core::log::Level::Warn, "nie zapisuję"), 2u);
}

TEST(ConfigFiles, FailedWritesAreReturnedAndLogged) {
  Instance in;
  tqv_test::LogCapture log;
  write_file(in.dir / "file", "");
  // No directory can be made below a plain file, whoever runs the test; permission bits would not
  // stop root. TQV_DATA_DIR is set, so identity.json is aimed at the same place.
  const stdfs::path unusable = in.dir / "file" / "data";  // below a plain file
  Config c = Config::defaults();
  auto saved = c.save(unusable);
  ASSERT_FALSE(saved);
  // One warning for each file: the failure of one write does not keep the other from being tried.
  EXPECT_EQ(log.count(tqv_core::log::Level::Warn, "zapis tożsamości: "), 1u);
  EXPECT_EQ(log.count(tqv_core::log::Level::Warn, "zapis ustawień: "), 1u);
}

TEST(ConfigFiles, OwnerOnlyModesAndAWiderFileNarrowed) {
  Instance in;
  ::chmod(in.dir.path().c_str(), 0755);
  write_file(in.config(), config_json(""));
  ::chmod(in.config().c_str(), 0644);
  Config::load(in.dir.path());
  // config.json existed with mode 0644 and must be narrowed, while identity.json is created by the
  // load; both have to end at 0600.
  for (const auto& p : {in.config(), in.identity()}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
  }
  struct stat st {};
  ASSERT_EQ(::stat(in.dir.path().c_str(), &st), 0);
  // The directory itself goes from 0755 to 0700.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The keys of each file in the order another JSON reader (Python's) sees
// them, one line per file.
std::string python_keys(const stdfs::path& a, const stdfs::path& b) {
  // The newline after the import is needed, as Python allows no for statement behind a semicolon.
  // The paths stand in single quotes and so must not contain one. Joining a loaded object lists
  // its members in file order.
  const std::string cmd =
      "python3 -I -S -c 'import json,sys\nfor f in sys.argv[1:]: print(\",\".join(json.load(open(f))))' '" +
      a.string() + "' '" + b.string() + "'";
  std::string out;
  // If the command cannot be started the result stays empty and the caller's comparison fails.
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

TEST(ConfigFiles, KeyOrderAndFormAsWritten) {
  Instance in;
  Config c = Config::defaults();
  c.device_id = "123456789";
  c.unattended_password_hash = "$argon2id$x";
  // Letters outside ASCII and quotes must survive the escaping; the name is read back at the end.
  c.name = "Zażółć \"gęślą\"";
  ASSERT_TRUE(c.save(in.dir.path()));
  EXPECT_EQ(python_keys(in.config(), in.identity()),
            "device_id,device_key,name,unattended_password_hash,signal_url,force_relay,scam_warning_seen,"
            "autostart,allow_own_devices,allow_own_device_files\n"
            "device_id,device_key,unattended_password_hash\n");
  // Pins identity.json to the byte: two spaces of indent and no newline at the end.
  EXPECT_EQ(read_file(in.identity()), "{\n  \"device_id\": \"123456789\",\n  \"device_key\": \"" + c.device_key +
                                          "\",\n  \"unattended_password_hash\": \"$argon2id$x\"\n}");
  EXPECT_EQ(farlin_remote_lib::config::read_config_file(in.config()).value->name, c.name);
}

TEST(ConfigFiles, IdentityPathWithAndWithoutDataDirOverride) {
  tqv_test::TempDir dir;
  tqv_test::ScopedEnv env;
  const stdfs::path data = dir / "data";
  env.set("XDG_DATA_HOME", (dir / "share").string());
  // Being set is what counts: even an empty value keeps the identity and trust files in the
  // directory passed in.
  env.set("TQV_DATA_DIR", "");
  EXPECT_EQ(farlin_remote_lib::identity::identity_path(data), data / "identity.json");
  EXPECT_EQ(farlin_remote_lib::trust::TrustStore(data).host_keys_path(), data / "host_keys.json");

  // Without the variable these files move to the product's directory below XDG_DATA_HOME, whatever
  // directory is passed in.
  env.unset("TQV_DATA_DIR");
  EXPECT_EQ(farlin_remote_lib::identity::identity_path(data), dir / "share" / "Farlin Remote" / "identity.json");
  EXPECT_EQ(farlin_remote_lib::trust::TrustStore(data).aliases_path(),
            dir / "share" / "Farlin Remote" / "host_aliases.json");
  env.unset("XDG_DATA_HOME");
  // With neither XDG_DATA_HOME nor HOME there is no such place, and the directory passed in is
  // used again.
  env.unset("HOME");
  EXPECT_EQ(farlin_remote_lib::identity::identity_path(data), data / "identity.json");

  // Without the override the two files lie apart.
  env.set("XDG_DATA_HOME", (dir / "share").string());
  const Config c = Config::load(data);
  EXPECT_TRUE(stdfs::exists(data / "config.json"));
  EXPECT_FALSE(stdfs::exists(data / "identity.json"));
  EXPECT_EQ(farlin_remote_lib::identity::read_identity(dir / "share" / "Farlin Remote" / "identity.json")->device_key,
            c.device_key);
}

}  // namespace

namespace {

// Gives the number of a process that has ended. The child leaves through _exit so as not to run
// the test program's exit handlers, and waitpid reaps it, so no zombie keeps the number in use.
pid_t ended_pid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

std::size_t entries(const stdfs::path& dir) {
  return static_cast<std::size_t>(std::distance(stdfs::directory_iterator(dir), stdfs::directory_iterator()));
}

}  // namespace

// Five starts killed while they wrote left five temporary files each; the
// next start removes them, also when it has nothing new to write there.
TEST(ConfigFiles, StartRemovesTemporaryFilesOfKilledStarts) {
  Instance in;
  Config first = Config::load(in.dir.path());
  const std::string identity_before = read_file(in.identity());
  for (int i = 0; i < 5; ++i) {
    // The names carry the number of a process that is gone and the contents break off early, as
    // after a kill in mid-write.
    write_file(in.dir / ("identity.tmp" + std::to_string(ended_pid())), "{\"device_key\": \"");
    write_file(in.dir / ("config.tmp" + std::to_string(ended_pid())), "{");
  }
  // Two real files plus five times two leftovers; the count also proves that the ten names were
  // distinct.
  ASSERT_EQ(entries(in.dir.path()), 12u);
  Config again = Config::load(in.dir.path());
  EXPECT_EQ(again.device_key, first.device_key);
  EXPECT_EQ(read_file(in.identity()), identity_before);
  EXPECT_EQ(entries(in.dir.path()), 2u);
}

// A change that cannot be written names the file and the cause in the
// command's error word; the files keep what they held and the kept failure
// goes once a write succeeds.
TEST(ConfigFiles, FailedSaveNamesTheFileAndWhy) {
  using farlin_remote_lib::config::write_failure;
  // The expected word has four parts divided by bars: the error, the kind of cause, the file and
  // the system's own text.
  struct Row {
    const char* what;
    bool read_only;
    bool new_id;  // the change touches identity.json too
    std::string word;
  } rows[] = {
      {"full disk, a setting", false, false, "err.not_saved|nospace|config.json|No space left on device"},
      {"full disk, the device id", false, true, "err.not_saved|nospace|identity.json|No space left on device"},
      {"read-only, a setting", true, false, "err.not_saved|readonly|config.json|Read-only file system"},
      {"read-only, the device id", true, true, "err.not_saved|readonly|identity.json|Read-only file system"},
  };
  for (const auto& row : rows) {
    Instance in;
    // A disk of 64 KiB mounted over the instance's directory, new for each row. Declared after the
    // instance, it is destroyed before the directory is. Where mounting is not possible the whole
    // test is skipped.
    auto disk = tqv_test::ScopedMount::tmpfs(in.dir.path(), 64 * 1024);
    if (!disk.ok()) GTEST_SKIP() << "no tmpfs: " << disk.error();
    Config c = Config::load(in.dir.path());
    // Taken before the disk is filled or made read-only; the failed save must leave exactly these
    // bytes.
    const std::string config_before = read_file(in.config());
    const std::string identity_before = read_file(in.identity());
    if (row.read_only) {
      ASSERT_TRUE(disk.remount(true)) << disk.error();
    } else {
      tqv_test::fill_up(in.dir.path());
    }
    Config next = c;
    next.force_relay = true;
    // These 40960 bytes do not fit beside the filler, yet fit into the 65536 of the disk once it
    // is gone, so the same record can be saved below.
    next.name = std::string(40 * 1024, 'n');  // more than a full disk's last pages
    if (row.new_id) next.device_id = "123456789";
    auto saved = next.save(in.dir.path());
    ASSERT_FALSE(saved) << row.what;
    // With a new id both writes fail, as the kept failures below show, and the error names
    // identity.json.
    EXPECT_EQ(saved.error(), row.word) << row.what;
    EXPECT_EQ(read_file(in.config()), config_before) << row.what;
    EXPECT_EQ(read_file(in.identity()), identity_before) << row.what;
    EXPECT_TRUE(write_failure(in.config()).has_value()) << row.what;
    // Failures are kept for each file. When the id is unchanged identity.json needs no write, so
    // none is recorded for it.
    EXPECT_EQ(write_failure(in.identity()).has_value(), row.new_id) << row.what;

    if (row.read_only) ASSERT_TRUE(disk.remount(false)) << disk.error();
    // In the read-only rows there is no filler, and remove then does nothing.
    stdfs::remove(in.dir / "filler");
    ASSERT_TRUE(next.save(in.dir.path())) << row.what;
    EXPECT_FALSE(write_failure(in.config()).has_value());
    EXPECT_FALSE(write_failure(in.identity()).has_value());
    // The failed attempts left no temporary files behind either.
    EXPECT_EQ(entries(in.dir.path()), 2u) << row.what;
  }
}
