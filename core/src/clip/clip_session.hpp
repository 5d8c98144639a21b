// The clipboard and transfer state of one session, as far as the selection
// helpers read it. The clipboard exchange grows these records with the rest
// of their state.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace tqv_core::clip {

// A file offer from the viewer to the host.
struct IncomingOffer {};

// The host's clipboard files offered to the viewer.
struct HostOffer {
  // Set when the offer went out without file names because the session
  // lacked files_from_host: a download then needs the local user's approval.
  bool needs_approval = false;
};

using IncomingOfferTable = std::unordered_map<uint32_t, IncomingOffer>;
using HostOfferTable = std::unordered_map<uint32_t, HostOffer>;

// Each table under its own lock.
struct ClipSession {
  std::mutex incoming_mutex;
  IncomingOfferTable incoming;
  std::mutex host_offers_mutex;
  HostOfferTable host_offers;
};

}  // namespace tqv_core::clip
