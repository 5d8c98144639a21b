/*
 * Adds the two updater addresses, in order of trial, and the release key to the context's default
 * values, once, at the first call.
 */
#include "app/context.hpp"

namespace farlin_remote_lib::app_context {

const Context& context() {
  static const Context c = [] {
    Context x;
    x.updater.endpoints = {
        "https://" + std::string(kServerHost) + "/download/latest.json",
        "https://" + std::string(kServer2Host) + "/remote/download/latest.json",
    };
    x.updater.public_key = kReleaseKey;
    return x;
  }();
  return c;
}

}  // namespace farlin_remote_lib::app_context
