/*
 * Checks which offer ids are picked out of the two clip offer tables. Host offers that need
 * approval are left out, while incoming offers are all listed, and both tables keep their size.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "order/clip_selection.hpp"

namespace {

using namespace tqv_core;

// Results are compared sorted, so the tests do not depend on the order in which a table is walked.
std::vector<uint32_t> sorted(std::vector<uint32_t> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(ClipSelection, OfferIds) {
  clip::HostOfferTable host_offers;
  clip::IncomingOfferTable incoming;
  EXPECT_TRUE(order::collect_host_offer_ids(host_offers).empty());
  EXPECT_TRUE(order::collect_incoming_offer_ids(incoming).empty());

  auto offer = [](bool needs_approval) {
    clip::HostOffer o;
    o.needs_approval = needs_approval;
    return o;
  };
  // The largest uint32_t id is dropped for its approval flag, not for its value.
  host_offers = {{1, offer(false)}, {2, offer(true)}, {3, offer(false)}, {4294967295u, offer(true)}};
  incoming = {{7, {}}, {0, {}}};
  // Offers made without names wait for the local user anyway: never cancelled here.
  EXPECT_EQ(sorted(order::collect_host_offer_ids(host_offers)), (std::vector<uint32_t>{1, 3}));
  EXPECT_EQ(sorted(order::collect_incoming_offer_ids(incoming)), (std::vector<uint32_t>{0, 7}));
  EXPECT_EQ(host_offers.size(), 4u);  // the tables are only read
  EXPECT_EQ(incoming.size(), 2u);
}

}  // namespace
