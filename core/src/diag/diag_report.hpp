// The diagnostics report of a Linux host: operating system, processor,
// memory, disks, battery, temperature sensors and recent system errors.
#pragma once

#include <cstddef>

#include <nlohmann/json.hpp>

#include "diag/diag_source.hpp"

namespace tqv_core::diag {

// The report travels as one control-channel message of at most 64 KiB
// inside {"t":"diag_report","data":...}.
inline constexpr std::size_t kMaxReportBytes = 65'536 - 64;

// Blocking: two processor samples 200 ms apart, then lsblk and journalctl
// (each bounded by the hidden runner's limit). Never fails: what cannot be
// read becomes null or an empty list.
nlohmann::json build_diag_report(const DiagSource& src);
nlohmann::json build_diag_report();

// Drops errors from the end, then disk-health records (then disks and
// sensors, should that not do) until the written report fits `max_bytes`.
void fit_report(nlohmann::json& report, std::size_t max_bytes = kMaxReportBytes);

}  // namespace tqv_core::diag
