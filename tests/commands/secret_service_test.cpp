// The libsecret store against a real Secret Service: gnome-keyring-daemon on
// a private session bus with a fresh home (run_with_keyring.sh), and with
// no reachable bus at all.
#include <gtest/gtest.h>

#include <cstdlib>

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

}  // namespace
