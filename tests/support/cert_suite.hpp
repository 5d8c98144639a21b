// A test suite's CA and server certificates (see make_test_certs), made once
// for the suite rather than for every test: making them runs openssl a few
// times. Tests read them under `certs_`: ca.pem, server.pem, server.key,
// other.pem, other.key.
#pragma once

#include <gtest/gtest.h>

#include "signal_server.hpp"
#include "support/temp_dir.hpp"

namespace tqv_test {

template <typename Base = ::testing::Test>
class CertSuite : public Base {
 protected:
  static void SetUpTestSuite() {
    certs_ = new TempDir();
    make_test_certs(certs_->path());
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  inline static TempDir* certs_ = nullptr;
};

}  // namespace tqv_test
