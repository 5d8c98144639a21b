/*
 * Turns an update status or a job state into one JSON object by visiting its variant with one
 * lambda per alternative. Each lambda writes the tag first and then the fields its alternative
 * carries, through an ObjectWriter over a local string. No lambda catches the rest, so an
 * alternative added to a variant but not here fails to compile instead of being written without a
 * tag.
 */
#include "updater/update_records.hpp"

#include "records/fields.hpp"
#include "records/json_write.hpp"

namespace farlin_remote_lib::updater {

namespace rec = tqv_core::records;

namespace {
// Inherits the call operators of the lambdas it is built from, so std::visit picks the one whose
// parameter matches the alternative held.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// Deduces the base classes from the constructor arguments, since lambda types have no names to
// spell out.
template <class... F>
Overload(F...) -> Overload<F...>;
}  // namespace

std::string UpdateStatus::serialize() const {
  std::string out;
  rec::ObjectWriter w(out);
  std::visit(Overload{
                 [&](const Unknown&) { rec::write_str_field(w, "state", "unknown"); },
                 [&](const Checking&) { rec::write_str_field(w, "state", "checking"); },
                 [&](const UpToDate& v) {
                   rec::write_str_field(w, "state", "up_to_date");
                   rec::write_u64_field(w, "at", v.at);
                 },
                 [&](const Updating& v) {
                   rec::write_str_field(w, "state", "updating");
                   rec::write_str_field(w, "version", v.version);
                 },
                 [&](const CheckFailed&) { rec::write_str_field(w, "state", "check_failed"); },
             },
             value);
  w.finish();
  return out;
}

std::string UpdateState::serialize() const {
  std::string out;
  rec::ObjectWriter w(out);
  std::visit(Overload{
                 [&](const Countdown& v) {
                   rec::write_str_field(w, "phase", "countdown");
                   rec::write_str_field(w, "version", v.version);
                   rec::write_u64_field(w, "s", v.s);
                 },
                 [&](const Downloading& v) {
                   rec::write_str_field(w, "phase", "downloading");
                   rec::write_str_field(w, "version", v.version);
                   rec::write_f64(w.key("progress"), v.progress);
                 },
                 [&](const Installing& v) {
                   rec::write_str_field(w, "phase", "installing");
                   rec::write_str_field(w, "version", v.version);
                 },
                 [&](const Failed& v) {
                   rec::write_str_field(w, "phase", "failed");
                   rec::write_str_field(w, "version", v.version);
                 },
             },
             value);
  w.finish();
  return out;
}

}  // namespace farlin_remote_lib::updater
