// Media Foundation on this machine: there is none. COM and MFStartup have
// nothing to do, no hardware transform is enumerated, and the software
// transform's class is not registered, so creation fails with the usual
// texts and selection falls back to OpenH264.
#include <chrono>
#include <thread>

#include "media/mf_transform.hpp"

namespace tqv_core::media::mf {

namespace {

class NoMediaFoundation final : public Runtime {
 public:
  HResult co_initialize() override { return kOk; }
  void co_uninitialize() override {}
  HResult startup() override { return kOk; }
  void shutdown() override {}
  HResult enum_hardware(std::vector<std::unique_ptr<Activation>>& out) override {
    out.clear();
    return kOk;
  }
  HResult create_software(std::unique_ptr<Transform>& out) override {
    out.reset();
    return kClassNotRegistered;
  }
  std::string message(HResult hr) override {
    switch (static_cast<uint32_t>(hr)) {
      case 0x80040154u: return "Klasa nie jest zarejestrowana";
      case 0x80004005u: return "Nieokreslony blad";
      case 0: return "Operacja zakonczona pomyslnie";
      default: return "Nieznany blad";
    }
  }
  void sleep_ms(uint32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
  int64_t now_ms() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
};

}  // namespace

std::shared_ptr<Runtime> system_runtime() {
  static std::shared_ptr<Runtime> runtime = std::make_shared<NoMediaFoundation>();
  return runtime;
}

}  // namespace tqv_core::media::mf
