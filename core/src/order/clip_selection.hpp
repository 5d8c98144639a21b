// Selections over a session's clipboard offer tables. The caller holds the
// table's lock while a helper runs and releases it before acting on the ids.
#pragma once

#include <cstdint>
#include <vector>

#include "clip/offers.hpp"

namespace tqv_core::order {

// Ids of the host offers that went out with names (needs-approval clear):
// the transfers to cancel when files_from_host is withdrawn.
std::vector<uint32_t> collect_host_offer_ids(const clip::HostOfferTable& offers);

// Ids of all incoming offers: the transfers to cancel when files is withdrawn.
std::vector<uint32_t> collect_incoming_offer_ids(const clip::IncomingOfferTable& offers);

}  // namespace tqv_core::order
