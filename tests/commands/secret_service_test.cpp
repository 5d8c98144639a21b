// The libsecret store against a real Secret Service: gnome-keyring-daemon on
// a private session bus with a fresh home (run_with_keyring.sh), and with
// no reachable bus at all.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <vector>

#include "commands/system/libsecret_store.hpp"
#include "support/scoped_env.hpp"

namespace {

using farlin_remote_lib::SecretEntry;

TEST(SecretService, KeyringSetGetReplaceDelete) {
  ASSERT_NE(std::getenv("TQV_KEYRING_TEST"), nullptr) << "run through run_with_keyring.sh";
  tqv_test::ScopedEnv env;
  env.set("TQV_DATA_DIR", "/tmp/tqv-keyring-instance");
  auto entry = farlin_remote_lib::secret_entry("pw_123456789");
  ASSERT_TRUE(entry.has_value());
  ASSERT_TRUE(entry->service.starts_with("app.farlin.remote.test-"));

  farlin_remote_lib::commands::LibsecretStore store;
  auto none = store.get(*entry);
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(store.set(*entry, "pierwsze hasło ż"));
  ASSERT_TRUE(store.set(*entry, "drugie hasło ż"));  // replaces, no second item
  auto got = store.get(*entry);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->value_or(""), "drugie hasło ż");

  // The installed program's service and another account do not see it.
  auto installed = store.get(SecretEntry{"app.farlin.remote", entry->account});
  ASSERT_TRUE(installed.has_value());
  EXPECT_FALSE(installed->has_value());
  auto other = store.get(SecretEntry{entry->service, "pw_other"});
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(other->has_value());

  ASSERT_TRUE(store.remove(*entry));
  auto gone = store.get(*entry);
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(gone->has_value());
  // Deleting what is not there succeeds.
  EXPECT_TRUE(store.remove(*entry));
}

TEST(SecretService, NoServiceGivesItsErrorAndNoFallback) {
  ASSERT_NE(std::getenv("TQV_NO_BUS_TEST"), nullptr) << "run with an unreachable session bus";
  farlin_remote_lib::commands::LibsecretStore store;
  const SecretEntry entry{"app.farlin.remote.test-0000000000000000", "pw_1"};
  auto set = store.set(entry, "v");
  ASSERT_FALSE(set.has_value());
  EXPECT_FALSE(set.error().empty());
  auto got = store.get(entry);
  ASSERT_FALSE(got.has_value());
  EXPECT_FALSE(got.error().empty());
  EXPECT_FALSE(store.remove(entry).has_value());
}

// A Secret Service that takes every call and never answers
// (hung_secret_service.py on a private bus, run_with_hung_keyring.sh): each
// call gives up within the store's 10 s and says so, also when the three
// run at the same time; the waits never add up.
TEST(SecretService, HungGivesUpWithinItsLimit) {
  ASSERT_NE(std::getenv("TQV_HUNG_KEYRING_TEST"), nullptr) << "run through run_with_hung_keyring.sh";
  farlin_remote_lib::commands::LibsecretStore store;
  const SecretEntry entry{"app.farlin.remote.test-0000000000000000", "pw_1"};
  using Clock = std::chrono::steady_clock;
  struct Row {
    const char* call;
    std::future<std::string> error;  // empty: the call succeeded
  };
  const auto t0 = Clock::now();
  std::vector<Row> rows;
  rows.push_back({"get", std::async(std::launch::async, [&] {
                    auto r = store.get(entry);
                    return r ? std::string() : r.error();
                  })});
  rows.push_back({"set", std::async(std::launch::async, [&] {
                    auto r = store.set(entry, "v");
                    return r ? std::string() : r.error();
                  })});
  rows.push_back({"remove", std::async(std::launch::async, [&] {
                    auto r = store.remove(entry);
                    return r ? std::string() : r.error();
                  })});
  for (auto& row : rows) {
    ASSERT_EQ(row.error.wait_until(t0 + std::chrono::seconds(12)), std::future_status::ready)
        << row.call << " still waits after 12 s";
    const std::string error = row.error.get();
    EXPECT_NE(error.find("nie odpowiada"), std::string::npos) << row.call << ": " << error;
  }
  const auto took = Clock::now() - t0;
  EXPECT_GE(took, std::chrono::seconds(9));
  EXPECT_LT(took, std::chrono::seconds(12));
}

// The program is ending: a call that waits on the hung service ends at once
// with an error, and a later one fails without waiting.
TEST(SecretService, HungCallEndsAtOnceWhenTheStoreCloses) {
  ASSERT_NE(std::getenv("TQV_HUNG_KEYRING_TEST"), nullptr) << "run through run_with_hung_keyring.sh";
  farlin_remote_lib::commands::LibsecretStore store;
  const SecretEntry entry{"app.farlin.remote.test-0000000000000000", "pw_1"};
  auto waiting = std::async(std::launch::async, [&] { return store.get(entry); });
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(1)), std::future_status::timeout) << "the service answered";
  const auto t0 = std::chrono::steady_clock::now();
  store.close();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(1)), std::future_status::ready);
  auto got = waiting.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().find("program się kończy"), std::string::npos) << got.error();
  auto later = store.remove(entry);
  ASSERT_FALSE(later.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
}

}  // namespace
