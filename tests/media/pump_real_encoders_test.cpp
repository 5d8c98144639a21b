// The pump loop with the real encoders on a fake clock: hand-overs between
// the main and the refinement encoder start with key frames, so one decoder
// follows the whole stream.
#include <gtest/gtest.h>

#include "media/h264_decoder.hpp"
#include "media/h264_parse.hpp"
#include "media/pump_loop.hpp"
#include "synthetic_screen.hpp"

using namespace tqv_core::media;
using namespace std::chrono_literals;

TEST(PumpRealEncoders, RefinementHandOversDecode) {
  auto t = std::chrono::steady_clock::time_point{} + 1000s;
  auto shared = std::make_shared<PumpShared>(320);
  auto s = shared->settings();
  s.refine = true;
  s.max_qp_on = 1;
  s.max_qp = 36;
  shared->set_settings(s);
  auto [tx, rx] = make_sample_channel(1000);
  PumpLoop loop(shared, std::move(tx), H264Profile::ConstrainedBaseline, default_pump_encoders(), [&] { return t; },
                false);
  auto deliver = [&](uint64_t n) {
    auto f = tqv_test::synthetic_screen(320, 240, n);
    f.captured = t;
    shared->deliver(std::move(f));
  };
  // Moving, still (refinement), heartbeat, moving again, a key request.
  for (uint64_t n = 0; n < 5; ++n) {
    deliver(n);
    ASSERT_TRUE(loop.pass());
    t += 34ms;
  }
  t += 300ms;
  ASSERT_TRUE(loop.pass());
  t += 2s;
  ASSERT_TRUE(loop.pass());
  for (uint64_t n = 5; n < 8; ++n) {
    deliver(n);
    ASSERT_TRUE(loop.pass());
    t += 34ms;
  }
  shared->request_key();
  ASSERT_TRUE(loop.pass());
  loop.finish();

  auto st = shared->stats();
  EXPECT_EQ(st.refine_encoder, "openh264");
  ASSERT_TRUE(st.refine_qp.has_value());
  EXPECT_LE(*st.refine_qp, 22);

  auto dec = H264Decoder::create();
  ASSERT_TRUE(dec);
  int samples = 0, pictures = 0, idrs = 0;
  while (auto sample = rx.try_recv()) {
    ++samples;
    for (auto u : split_annexb(sample->data)) idrs += nal_type(u) == 5;
    auto pic = (*dec)->decode(sample->data);
    ASSERT_TRUE(pic) << pic.error();
    pictures += pic->has_value();
  }
  EXPECT_GE(samples, 8);  // 11 encodes; rate control may skip a frame
  EXPECT_EQ(pictures, samples);
  EXPECT_GE(idrs, 4);  // first frame, refinement, back to main, key request
}
