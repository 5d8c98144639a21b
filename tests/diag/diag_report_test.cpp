// The report of three fixture machines (a folder each beside this file: the
// files of the machine, and in fixture/ what helper programs print, the
// file-system space, uname's machine and /proc/stat after the pause).
#include "diag/diag_report.hpp"
#include "diag/readers.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tqv_core::diag::build_diag_report;
using tqv_core::diag::DiagSource;
using tqv_core::diag::Space;
using tqv_core::diag::Tool;

// A machine made from a folder of files, with the source's outside calls replaced by lookups in
// that folder. The replacements hold a pointer to this object, so it must stay where it was built
// and outlive each use of src.
struct Fixture {
  // Declared before root, because members are initialised in this order and root is built from the
  // path of dir.
  tqv_test::TempDir dir;
  fs::path root;
  std::vector<std::vector<std::string>> tool_calls;
  DiagSource src;

  explicit Fixture(const std::string& tree) : root(dir.path() / tree) {
    // The tree is copied because the pause below overwrites a file in it. The source path is
    // relative, so the tests must run from the folder that holds the fixtures.
    fs::copy(fs::path(tree), root, fs::copy_options::recursive);
    const fs::path side = root / "fixture";
    // Sets up the file readers for the copied root first. The assignments that follow would be
    // lost if this came after them.
    src = DiagSource::system(root);
    src.run_tool = [this, side](Tool tool, const std::vector<std::string>& args) -> std::optional<std::string> {
      auto call = args;
      call.insert(call.begin(), tool == Tool::Lsblk ? "lsblk" : "journalctl");
      tool_calls.push_back(call);
      // Two different lsblk queries are made, and this option tells the list of whole disks from
      // the list of mounts.
      bool nodeps = std::find(args.begin(), args.end(), "--nodeps") != args.end();
      const char* name = tool == Tool::Journalctl ? "journal.jsonl" : nodeps ? "lsblk-disks.json" : "lsblk-mounts.json";
      // No stored output stands for a helper program that gave no result. The call has been
      // recorded by then, so tool_calls shows failed calls too.
      if (!fs::exists(side / name)) return std::nullopt;
      return tqv_test::read_file(side / name);
    };
    src.space = [side](const std::string& mount) -> std::optional<Space> {
      if (!fs::exists(side / "space.json")) return std::nullopt;
      auto table = json::parse(tqv_test::read_file(side / "space.json"));
      if (!table.contains(mount)) return std::nullopt;
      // The table holds the total first and the free bytes second, for each mount path.
      return Space{table[mount][0].get<std::uint64_t>(), table[mount][1].get<std::uint64_t>()};
    };
    src.machine = [side] { return tqv_test::read_file(side / "machine"); };
    // Takes the place of the wait between two readings of the processor counters. Swapping the
    // file makes the second reading differ at once. Without a stat.after the counters stay equal,
    // no time seems to pass, and the usage is unknown.
    src.sleep = [this, side](std::chrono::milliseconds) {
      if (fs::exists(side / "stat.after")) {
        fs::copy_file(side / "stat.after", root / "proc/stat", fs::copy_options::overwrite_existing);
      }
    };
    // A fixed clock, so the "ts" of the expected reports can be written out.
    src.now_s = [] { return std::uint64_t{1765790100}; };
  }
};

void expect_report(const json& got, const json& want) {
  // Fields are compared one by one, so a failure names the field instead of printing two whole
  // reports.
  for (const auto& [key, value] : want.items()) {
    EXPECT_EQ(got.value(key, json("<missing>")), value) << "field " << key;
  }
  // The loop walks the wanted keys and would miss an extra one in the report; equal sizes rule
  // that out.
  EXPECT_EQ(got.size(), want.size()) << got.dump(2);
}

// Keys in ascending byte order in every object of the written text.
bool keys_sorted(const nlohmann::ordered_json& j) {
  if (j.is_object()) {
    std::string last;
    // The flag is needed because an empty string is a legal key: comparing the first key with an
    // empty "last" would wrongly refuse it.
    bool first = true;
    for (const auto& [k, v] : j.items()) {
      // The comparison is strict, so a repeated key also counts as unsorted.
      if (!first && !(last < k)) return false;
      first = false;
      last = k;
      if (!keys_sorted(v)) return false;
    }
  } else if (j.is_array()) {
    for (const auto& v : j) {
      if (!keys_sorted(v)) return false;
    }
  }
  return true;
}

TEST(DiagReport, DesktopWithBatteryAndSensors) {
  Fixture f("desktop");
  const json report = build_diag_report(f.src);
  expect_report(report, json::parse(R"json({
    "v": 1, "ts": 1765790100,
    "os": {"family": "linux", "name": "Fedora Linux", "version": "Fedora Linux 39 (Workstation Edition)",
           "kernel": "6.5.6-300.fc39.x86_64", "host": "desk-01", "arch": "x86_64"},
    "uptime_s": 12345,
    "cpu": {"brand": "Intel(R) Core(TM) i7-8650U CPU @ 1.90GHz", "cores": 2, "threads": 4, "freq_mhz": 2111,
            "usage_pct": 12.3},
    "memory": {"total": 16694865920, "used": 7478865920, "swap_total": 8589930496, "swap_used": 397930496},
    "disks": [
      {"name": "EFI", "mount": "/boot/efi", "fs": "vfat", "total": 627900416, "free": 600000000, "kind": "ssd", "removable": false},
      {"name": "fedora", "mount": "/", "fs": "btrfs", "total": 999000000000, "free": 400000000000, "kind": "ssd", "removable": false},
      {"name": "Pendrive żółw", "mount": "/run/media/ola/Pendrive", "fs": "exfat", "total": 30000000000, "free": 12000000000, "kind": "hdd", "removable": true},
      {"name": "DATA", "mount": "/run/media/ola/DATA", "fs": "iso9660", "total": 0, "free": 0, "kind": "unknown", "removable": false}
    ],
    "smart": [
      {"device": "/dev/nvme0n1", "model": "Samsung SSD 970 EVO Plus 1TB", "status": "Unknown", "media": "SSD", "size": 1000204886016},
      {"device": "/dev/sdb", "model": "SanDisk Ultra", "status": "Unknown", "media": "HDD", "size": 30752636928}
    ],
    "battery": {"percent": 87, "charging": true, "ac": true, "cycles": null, "condition": null},
    "temps": [{"label": "x86_pkg_temp", "c": 45.0}, {"label": "acpitz", "c": 27.8}, {"label": "B0D4", "c": 38.3}],
    "errors": [
      {"ts": 1765790000, "source": "kernel", "kind": "event_3", "msg": "nvme nvme0: I/O 42 QID 3 timeout"},
      {"ts": 1765789000, "source": "gdm", "kind": "event_2", "msg": "zó\ufffdw"},
      {"ts": 1765788000, "source": "systemd", "kind": "event_0", "msg": ""}
    ]
  })json"));

  // The exact arguments and their order are fixed. The journal is asked for newest first,
  // priorities 0 to 3 and 20 entries, the same number at which the journal reader stops.
  const std::vector<std::vector<std::string>> calls = {
      {"lsblk", "--json", "--bytes", "-o", "NAME,LABEL,FSTYPE,MOUNTPOINTS,ROTA,RM,TYPE"},
      {"lsblk", "--json", "--bytes", "--nodeps", "-o", "NAME,MODEL,SIZE,ROTA,TYPE"},
      {"journalctl", "--no-pager", "-q", "-r", "-o", "json", "-p", "0..3", "-n", "20"},
  };
  EXPECT_EQ(f.tool_calls, calls);
  // Read back as ordered_json because the plain type sorts keys itself and would hide the order in
  // the text.
  EXPECT_TRUE(keys_sorted(nlohmann::ordered_json::parse(report.dump())));
}

TEST(DiagReport, ServerWithoutBatteryOrSensors) {
  Fixture f("server");
  // A missing single value is null and a missing list is empty, but the keys remain, as the size
  // check in expect_report demands.
  expect_report(build_diag_report(f.src), json::parse(R"json({
    "v": 1, "ts": 1765790100,
    "os": {"family": "linux", "name": "Debian GNU/Linux", "version": "Debian GNU/Linux 12",
           "kernel": "6.1.0-18-arm64", "host": null, "arch": "arm64"},
    "uptime_s": 86400,
    "cpu": {"brand": null, "cores": null, "threads": 2, "freq_mhz": null, "usage_pct": null},
    "memory": {"total": 4096000000, "used": 0, "swap_total": 0, "swap_used": 0},
    "disks": [{"name": "", "mount": "/", "fs": "ext4", "total": 210000000000, "free": 150000000000, "kind": "hdd", "removable": false}],
    "smart": [{"device": "/dev/sda", "model": "", "status": "Unknown", "media": "Unspecified", "size": 214748364800}],
    "battery": null, "temps": [], "errors": []
  })json"));
}

TEST(DiagReport, EachBlockDeviceIsOneDiskWhateverIsBoundOntoItsFolders) {
  // A machine without a udev database: lsblk knows no label or file system.
  // A folder of the root file system is bound at /srv/data; its space is
  // read a moment later, with less free. Older lsblk lists a device under
  // each of its holders.
  const std::string mountinfo =
      "22 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
      "40 22 0:5 / /dev rw,nosuid shared:2 - devtmpfs udev rw\n"
      "57 22 254:0 /home/ola/data /srv/data rw,relatime shared:1 - ext4 /dev/vda rw\n"
      "58 22 254:0 /home/ola/with\\040space /srv/with\\040space rw - ext4 /dev/vda rw\n"
      "61 22 8:17 / /media/usb rw - vfat /dev/sdb1 rw\n";
  struct Case {
    const char* name;
    const char* lsblk;
    json disks;
  };
  // The name is empty because the label is null, and the file system comes from the mount table,
  // since lsblk gives none. Rotation decides the kind.
  const json vda = {{"name", ""}, {"mount", "/"}, {"fs", "ext4"}, {"total", 100}, {"free", 40},
                    {"kind", "hdd"}, {"removable", false}};
  // It differs from the first disk in mount, file system, kind and removability, but has the same
  // name, total and free space. Disks merged by those three alone would lose one in the "twins"
  // case.
  const json usb = {{"name", ""}, {"mount", "/media/usb"}, {"fs", "vfat"}, {"total", 100}, {"free", 40},
                    {"kind", "ssd"}, {"removable", true}};
  const Case cases[] = {
      {"root first",
       R"({"blockdevices": [{"name": "vda", "label": null, "fstype": null, "mountpoints": ["/", "/srv/data"], "rota": true, "rm": false, "type": "disk"}]})",
       json::array({vda})},
      {"bind mounts first",
       R"({"blockdevices": [{"name": "vda", "label": null, "fstype": null, "mountpoints": ["/srv/with space", "/srv/data", "/"], "rota": true, "rm": false, "type": "disk"}]})",
       json::array({vda})},
      {"one device under two holders",
       R"({"blockdevices": [
          {"name": "sda", "fstype": "linux_raid_member", "mountpoints": [null], "rota": false, "rm": true, "type": "disk",
           "children": [{"name": "sdb1", "label": null, "fstype": null, "mountpoints": ["/media/usb"], "rota": false, "rm": true, "type": "part"}]},
          {"name": "sdc", "fstype": "linux_raid_member", "mountpoints": [null], "rota": false, "rm": true, "type": "disk",
           "children": [{"name": "sdb1", "label": null, "fstype": null, "mountpoints": ["/media/usb"], "rota": false, "rm": true, "type": "part"}]}]})",
       json::array({usb})},
      // Two devices alike in label and size are still two disks.
      {"twins",
       R"({"blockdevices": [{"name": "vda", "label": null, "fstype": null, "mountpoints": ["/"], "rota": true, "rm": false, "type": "disk"},
                            {"name": "sdb1", "label": null, "fstype": null, "mountpoints": ["/media/usb"], "rota": false, "rm": true, "type": "part"}]})",
       json::array({vda, usb})},
  };
  for (const auto& c : cases) {
    tqv_test::TempDir dir;
    fs::create_directories(dir.path() / "proc/self");
    // The fourth field of a mount line is the folder within the file system: "/" for a whole
    // mount, "/home/ola/data" for a bound folder. That tells the real mount of 254:0 from the
    // bound ones, in whatever order lsblk lists them. A space in a path is written as the octal
    // escape \040.
    tqv_test::write_file(dir.path() / "proc/self/mountinfo", mountinfo);
    DiagSource src = DiagSource::system(dir.path());
    // Gives the same text whatever is asked, which is enough here because just the disk list is
    // built. It refers to the loop's current case, so src must not outlive the iteration.
    src.run_tool = [&](Tool, const std::vector<std::string>&) -> std::optional<std::string> { return c.lsblk; };
    src.space = [](const std::string& mount) -> std::optional<Space> {
      if (mount == "/" || mount == "/media/usb") return Space{100, 40};
      // One unit less is free on the bound folders, so a disk measured through the wrong mount
      // shows up as 39 instead of 40. Comparing sizes would not reveal that both mounts belong to
      // one device.
      return Space{100, 39};
    };
    EXPECT_EQ(tqv_core::diag::disk_list(src), c.disks) << c.name;
  }
}

TEST(DiagReport, ContainerWithoutJournalLsblkOrProcessorList) {
  Fixture f("container");
  // With no distribution name to read, the system is called "Linux" and the version is that name
  // followed by the kernel release. The thread count is 0 where the other processor values are
  // null.
  expect_report(build_diag_report(f.src), json::parse(R"json({
    "v": 1, "ts": 1765790100,
    "os": {"family": "linux", "name": "Linux", "version": "Linux 6.6.12-linuxkit",
           "kernel": "6.6.12-linuxkit", "host": "3f2a9c1d7e4b", "arch": "x86"},
    "uptime_s": 5,
    "cpu": {"brand": null, "cores": null, "threads": 0, "freq_mhz": null, "usage_pct": null},
    "memory": {"total": 2097152000, "used": 1048576000, "swap_total": 0, "swap_used": 0},
    "disks": [], "smart": [], "battery": null, "temps": [], "errors": []
  })json"));
}

TEST(DiagReport, BatteryWithUnknownChargeKeepsItsOtherKeys) {
  tqv_test::TempDir dir;
  fs::create_directories(dir / "sys/class/power_supply/BAT0");
  tqv_test::write_file(dir / "sys/class/power_supply/BAT0/type", "Battery\n");
  tqv_test::write_file(dir / "sys/class/power_supply/BAT0/status", "Discharging\n");
  auto src = DiagSource::system(dir.path());
  // The empty entry means that no capacity file exists, so it has to come first: the later rounds
  // write the file and do not remove it. 255 is a number but not a possible percentage, and
  // "unknown" is not a number.
  for (const char* capacity : {"", "255\n", "unknown\n"}) {
    if (*capacity) tqv_test::write_file(dir / "sys/class/power_supply/BAT0/capacity", capacity);
    // Just the percentage is lost. The battery is still reported, with its charging state read
    // from the status file.
    EXPECT_EQ(tqv_core::diag::battery_status(src),
              json::parse(R"json({"percent": null, "charging": false, "ac": false, "cycles": null, "condition": null})json"))
        << capacity;
  }
}

TEST(DiagReport, LongJournalMessagesStillFitOneMessage) {
  Fixture f("server");
  // Control characters are written as six-byte escapes.
  std::string lines;
  for (int i = 0; i < 25; ++i) {
    // Each \x01 takes six bytes when written. A message cut to 512 characters therefore needs 3072
    // bytes, and 20 of them need 61440 before the sources are counted.
    json e = {{"__REALTIME_TIMESTAMP", "1765790000000000"}, {"PRIORITY", "3"}, {"_COMM", std::string(700, '\x02')},
              {"MESSAGE", std::string(5000, '\x01')}};
    lines += e.dump() + "\n";
  }
  // Must come before the report is built, because the replaced tool call reads this file when it
  // is asked.
  tqv_test::write_file(f.root / "fixture/journal.jsonl", lines);
  const json report = build_diag_report(f.src);
  EXPECT_LE(report.dump().size(), tqv_core::diag::kMaxReportBytes);
  ASSERT_FALSE(report["errors"].empty());
  // Fewer than the 20 entries the journal reader would give, so some were dropped to make the
  // report fit.
  EXPECT_LT(report["errors"].size(), 20u);
  // The kept entries have their full 512 characters: whole entries are removed, and messages are
  // not shortened further.
  EXPECT_EQ(report["errors"][0]["msg"].get<std::string>().size(), 512u);
  EXPECT_EQ(report["smart"].size(), 1u);  // dropping errors was enough
}

TEST(DiagReport, FittingDropsErrorsThenSmartFromTheEnd) {
  json report = {{"v", 1},
                 {"errors", json::array({std::string(100, 'a'), std::string(100, 'b')})},
                 {"smart", json::array({std::string(100, 'c'), std::string(100, 'd')})}};
  // Each string takes 102 bytes with its quotes, plus a comma between two. Dropping one error
  // frees 103, short of the 150 needed; dropping the second brings it to 205, so "smart" is left
  // alone.
  tqv_core::diag::fit_report(report, report.dump().size() - 150);
  EXPECT_EQ(report["errors"], json::array());
  EXPECT_EQ(report["smart"], json::array({std::string(100, 'c'), std::string(100, 'd')}));
  // The report was changed in place, so its size is measured again. No errors are left, and
  // removing the last "smart" entry frees 103 bytes, more than the 50 needed, so the first one
  // stays.
  tqv_core::diag::fit_report(report, report.dump().size() - 50);
  EXPECT_EQ(report["smart"], json::array({std::string(100, 'c')}));
}

}  // namespace
