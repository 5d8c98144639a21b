// Scripted encoders for the pump's tests: each call is recorded, results
// come from a script (data by default).
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "media/encoder.hpp"
#include "media/pump_encoders.hpp"

namespace tqv_test {

using tqv_core::media::EncodedFrame;
using tqv_core::media::Encoder;
using tqv_core::media::EncoderPtr;
using tqv_core::media::EncoderSettings;
using tqv_core::media::I420Frame;

// Stands in for the pump's encoder source and records what the pump asks of it. Each selection on
// FakePumpEncoders takes the next script from its queue and builds a FakeEncoder with it. All
// encoders of one source write to the same EncoderLog, so calls to different encoders can be told
// apart by id and put in order. The log and the source have a mutex each. Selection takes the
// source's first and the log's inside it, while an encoder is built, so code holding the log's
// mutex must not call into the source.
struct EncodeCall {
  int encoder;  // id of the encoder
  std::string name;
  uint64_t width, height;
  bool force;
};

// The copy methods return snapshots taken under the mutex, so a test can look at them while
// another thread goes on encoding. clear_calls() empties only `calls`; encodes, key limits and the
// id counter carry on.
struct EncoderLog {
  std::mutex mutex;
  std::vector<EncodeCall> encodes;
  std::vector<std::string> calls;  // "rate 6000000 30", "qp 1 22", ...
  std::vector<std::pair<int, size_t>> key_limits;  // encoder id, bytes
  int next_id = 0;

  std::vector<EncodeCall> encodes_copy() {
    std::lock_guard l(mutex);
    return encodes;
  }
  size_t encode_count() {
    std::lock_guard l(mutex);
    return encodes.size();
  }
  std::vector<std::string> calls_copy() {
    std::lock_guard l(mutex);
    return calls;
  }
  std::vector<std::pair<int, size_t>> key_limits_copy() {
    std::lock_guard l(mutex);
    return key_limits;
  }
  void clear_calls() {
    std::lock_guard l(mutex);
    calls.clear();
  }
};

// One scripted result: data, nothing, or an error text.
struct Result {
  enum Kind { Data, Empty, Error } kind = Data;
  std::string error = "zepsuty";
  // The unit is only ever made longer, so a size from 1 to 8 gives the same 8 bytes as 0.
  size_t bytes = 0;  // data of this size (0: an 8-byte unit)
  size_t key_bytes = 0;  // a forced key frame's size instead, when not 0
};

// Results are taken from the front of the script, one a call; once it is used up, `otherwise`
// answers every further call. The script itself is not locked, so encode() must not run on two
// threads at once for one encoder.
class FakeEncoder final : public Encoder {
 public:
  FakeEncoder(std::string name, std::shared_ptr<EncoderLog> log, std::deque<Result> script = {},
              Result otherwise = {})
      : name_(std::move(name)), log_(std::move(log)), script_(std::move(script)), otherwise_(otherwise) {
    std::lock_guard l(log_->mutex);
    // Ids count up from 0 in order of construction, whatever the encoder's name, so a replacement
    // encoder has a higher id than the one before it.
    id_ = log_->next_id++;
  }
  std::string_view name() const override { return name_; }
  std::expected<EncodedFrame, std::string> encode(const I420Frame& frame, bool force_key) override {
    {
      // Recorded before the result is chosen, so calls that answer with an error or with nothing
      // are in the log too.
      std::lock_guard l(log_->mutex);
      log_->encodes.push_back({id_, name_, frame.width, frame.height, force_key});
    }
    Result r = otherwise_;
    if (!script_.empty()) {
      r = script_.front();
      script_.pop_front();
    }
    if (r.kind == Result::Error) return std::unexpected(r.error);
    if (r.kind == Result::Empty) return EncodedFrame{};
    // An IDR-looking unit (no parameter sets, so no QP).
    EncodedFrame out{{0, 0, 0, 1, static_cast<uint8_t>(force_key ? 0x65 : 0x41), 0x88, 0x80, 0x40}, force_key};
    // With bytes 500 and key_bytes 9000, a forced key frame has 9000 bytes and any other frame
    // 500; with key_bytes 0 both have 500.
    const size_t bytes = force_key && r.key_bytes ? r.key_bytes : r.bytes;
    // The filler is not zero, so no further start code can show up in the padding.
    if (bytes > out.data.size()) out.data.resize(bytes, 0x55);
    return out;
  }
  void set_rate(uint32_t bitrate, uint32_t fps) override { note("rate " + std::to_string(bitrate) + " " + std::to_string(fps)); }
  void set_max_qp(bool on, uint32_t qp) override { note("qp " + std::to_string(on) + " " + std::to_string(qp)); }
  void set_key_limit(size_t bytes) override {
    std::lock_guard l(log_->mutex);
    log_->key_limits.emplace_back(id_, bytes);
  }
  int id() const { return id_; }

 private:
  void note(std::string s) {
    std::lock_guard l(log_->mutex);
    log_->calls.push_back(name_ + " " + s);
  }
  std::string name_;
  std::shared_ptr<EncoderLog> log_;
  std::deque<Result> script_;
  Result otherwise_;
  int id_ = 0;
};

// Selection gives "mediafoundation" when hardware is allowed and `hw_works`,
// else "openh264"; each new encoder takes the next script from its queue.
class FakePumpEncoders final : public tqv_core::media::PumpEncoders {
 public:
  std::shared_ptr<EncoderLog> log = std::make_shared<EncoderLog>();
  bool hw_works = true;
  // One inner queue is the whole script of one encoder. Software encoders from select() and from
  // software() draw on the same queue, in the order they are made.
  std::deque<std::deque<Result>> hw_scripts, sw_scripts;
  Result hw_otherwise{}, sw_otherwise{};
  std::optional<std::string> select_error, refine_error;

  struct SelectCall {
    EncoderSettings settings;
    bool allow_hw;
  };
  std::vector<SelectCall> selects;
  std::vector<std::pair<uint32_t, uint8_t>> software_calls;  // bitrate, max_qp
  std::vector<uint32_t> refine_calls;
  std::vector<EncoderSettings> prepares;
  // The one encoder prepare() readied, as the real source keeps it: the
  // next software selection of its size takes it, or it is let go.
  std::optional<EncoderSettings> held;
  size_t taken = 0;
  size_t releases = 0;

  // A second prepare() replaces the held settings without counting a release, so `releases` tells
  // only of explicit calls to release_prepared().
  void prepare(const EncoderSettings& s) override {
    std::lock_guard l(mutex_);
    prepares.push_back(s);
    held = s;
  }
  void release_prepared() override {
    std::lock_guard l(mutex_);
    ++releases;
    held.reset();
  }
  std::vector<EncoderSettings> prepares_copy() {
    std::lock_guard l(mutex_);
    return prepares;
  }
  std::optional<EncoderSettings> held_copy() {
    std::lock_guard l(mutex_);
    return held;
  }
  size_t taken_count() {
    std::lock_guard l(mutex_);
    return taken;
  }
  size_t release_count() {
    std::lock_guard l(mutex_);
    return releases;
  }

  // The call is recorded before a scripted error is returned, so failed attempts count in
  // select_count(). A hardware choice returns before `held` is looked at, so what was prepared
  // stays held until it is released.
  std::expected<EncoderPtr, std::string> select(const EncoderSettings& s, bool allow_hw) override {
    std::lock_guard l(mutex_);
    selects.push_back({s, allow_hw});
    if (select_error) return std::unexpected(*select_error);
    if (allow_hw && hw_works) return make("mediafoundation", hw_scripts, hw_otherwise);
    // Only the size is compared: a held 1920x1080 at another bitrate is still taken.
    if (held && held->width == s.width && held->height == s.height) {
      held.reset();
      ++taken;
    }
    return make("openh264", sw_scripts, sw_otherwise);
  }
  std::expected<EncoderPtr, std::string> software(uint32_t bitrate, uint32_t, uint8_t max_qp) override {
    std::lock_guard l(mutex_);
    software_calls.emplace_back(bitrate, max_qp);
    return make("openh264", sw_scripts, sw_otherwise);
  }
  std::expected<EncoderPtr, std::string> refinement(uint32_t bitrate) override {
    std::lock_guard l(mutex_);
    refine_calls.push_back(bitrate);
    if (refine_error) return std::unexpected(*refine_error);
    return EncoderPtr(std::make_unique<FakeEncoder>("refine", log));
  }
  std::vector<SelectCall> selects_copy() {
    std::lock_guard l(mutex_);
    return selects;
  }
  size_t select_count() {
    std::lock_guard l(mutex_);
    return selects.size();
  }

 private:
  // Called with mutex_ already held, which it needs for the queues; locking it again here would
  // deadlock. With no script left the encoder gets an empty one and answers with `otherwise` from
  // its first call.
  EncoderPtr make(const std::string& name, std::deque<std::deque<Result>>& scripts, Result otherwise) {
    std::deque<Result> script;
    if (!scripts.empty()) {
      script = std::move(scripts.front());
      scripts.pop_front();
    }
    return EncoderPtr(std::make_unique<FakeEncoder>(name, log, std::move(script), otherwise));
  }
  std::mutex mutex_;
};

}  // namespace tqv_test
