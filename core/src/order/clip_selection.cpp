/*
 * Walks each offer table once and copies the ids out, leaving the table itself untouched.
 */
#include "order/clip_selection.hpp"

namespace tqv_core::order {

std::vector<uint32_t> collect_host_offer_ids(const clip::HostOfferTable& offers) {
  std::vector<uint32_t> ids;
  for (const auto& [id, offer] : offers) {
    // An offer still needing approval is skipped, so the result may be shorter than the table.
    if (!offer.needs_approval) ids.push_back(id);
  }
  return ids;
}

std::vector<uint32_t> collect_incoming_offer_ids(const clip::IncomingOfferTable& offers) {
  std::vector<uint32_t> ids;
  ids.reserve(offers.size());
  for (const auto& [id, offer] : offers) ids.push_back(id);
  return ids;
}

}  // namespace tqv_core::order
