#include <gtest/gtest.h>

#include <algorithm>

#include "order/clip_selection.hpp"

namespace {

using namespace tqv_core;

std::vector<uint32_t> sorted(std::vector<uint32_t> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(ClipSelection, OfferIds) {
  clip::ClipSession s;
  EXPECT_TRUE(order::collect_host_offer_ids(s.host_offers).empty());
  EXPECT_TRUE(order::collect_incoming_offer_ids(s.incoming).empty());

  s.host_offers = {{1, {false}}, {2, {true}}, {3, {false}}, {4294967295u, {true}}};
  s.incoming = {{7, {}}, {0, {}}};
  {
    std::lock_guard lock(s.host_offers_mutex);
    // Offers made without names wait for the local user anyway: never cancelled here.
    EXPECT_EQ(sorted(order::collect_host_offer_ids(s.host_offers)), (std::vector<uint32_t>{1, 3}));
  }
  {
    std::lock_guard lock(s.incoming_mutex);
    EXPECT_EQ(sorted(order::collect_incoming_offer_ids(s.incoming)), (std::vector<uint32_t>{0, 7}));
  }
  EXPECT_EQ(s.host_offers.size(), 4u);  // the tables are only read
  EXPECT_EQ(s.incoming.size(), 2u);
}

}  // namespace
