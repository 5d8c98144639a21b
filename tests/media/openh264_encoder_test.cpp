#include "media/openh264_encoder.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "media/h264_decoder.hpp"
#include "media/h264_parse.hpp"
#include "support/temp_dir.hpp"
#include "synthetic_screen.hpp"

using namespace tqv_core::media;

namespace {

bool has_nal(const std::vector<uint8_t>& data, uint8_t type) {
  for (auto u : split_annexb(data))
    if (nal_type(u) == type) return true;
  return false;
}

std::unique_ptr<OpenH264Encoder> make(uint8_t max_qp = 40, uint32_t bitrate = 2'000'000) {
  auto e = OpenH264Encoder::create(bitrate, 30, max_qp);
  EXPECT_TRUE(e.has_value());
  return std::move(*e);
}

}  // namespace

TEST(OpenH264Encoder, ForcedFirstFrameAndEverySizeChangeAreIdrs) {
  auto enc = make(40, 20'000'000);  // generous, so that rate control skips nothing
  EXPECT_EQ(enc->name(), "openh264");
  auto dec = H264Decoder::create();
  ASSERT_TRUE(dec.has_value());
  struct Step {
    uint64_t w, h;
    bool force;
    bool idr;
  } steps[] = {{320, 240, true, true}, {320, 240, false, false}, {640, 360, false, true},
               {640, 360, false, false}, {320, 240, false, true}, {320, 240, true, true}};
  uint64_t i = 0;
  for (const auto& s : steps) {
    auto out = enc->encode(tqv_test::synthetic_screen(s.w, s.h, i++), s.force);
    ASSERT_TRUE(out.has_value()) << out.error();
    ASSERT_FALSE(out->data.empty());
    EXPECT_EQ(out->key, s.idr) << s.w << "x" << s.h;
    EXPECT_EQ(has_nal(out->data, 5), s.idr);
    if (s.idr) {
      EXPECT_TRUE(has_nal(out->data, 7) && has_nal(out->data, 8));
    }
    auto pic = (*dec)->decode(out->data);
    ASSERT_TRUE(pic.has_value()) << pic.error();
    ASSERT_TRUE(pic->has_value());
    EXPECT_EQ((*pic)->width, static_cast<int>(s.w));
    EXPECT_EQ((*pic)->height, static_cast<int>(s.h));
  }
}

TEST(OpenH264Encoder, SizeLimitIsEnforced) {
  struct Case {
    uint64_t w, h;
    bool ok;
  } cases[] = {{3840, 2160, true}, {2160, 3840, true}, {3842, 2160, false}, {2160, 3842, false}, {4096, 2304, false}};
  for (const auto& c : cases) {
    auto enc = make();
    I420Frame f;
    f.width = c.w;
    f.height = c.h;  // uniform frame: cheap to build at any size
    auto out = enc->encode(f, true);
    EXPECT_EQ(out.has_value(), c.ok) << c.w << "x" << c.h;
    if (c.ok) {
      EXPECT_TRUE(out->key);
    } else {
      EXPECT_NE(out.error().find("3840x2160"), std::string::npos) << out.error();
    }
  }
  // A refused frame leaves the encoder usable.
  auto enc = make();
  I420Frame big{.data = {}, .captured = {}, .width = 3842, .height = 2160};
  EXPECT_FALSE(enc->encode(big, false).has_value());
  auto ok = enc->encode(tqv_test::synthetic_screen(64, 48, 0), false);
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(ok->key);
}

TEST(OpenH264Encoder, EmptyFrameEncodesLikeAllSixteen) {
  I420Frame empty{.data = {}, .captured = {}, .width = 64, .height = 48};
  I420Frame sixteen{.data = std::vector<uint8_t>(4608, 16), .captured = {}, .width = 64, .height = 48};
  auto a = make(), b = make();
  for (int i = 0; i < 3; ++i) {
    auto x = a->encode(empty, i == 0);
    auto y = b->encode(sixteen, i == 0);
    ASSERT_TRUE(x && y);
    EXPECT_EQ(x->data, y->data);
    EXPECT_EQ(x->key, y->key);
  }
}

TEST(OpenH264Encoder, RateChangesReachTheLibraryOncePerValue) {
  auto enc = make();
  ASSERT_TRUE(enc->encode(tqv_test::synthetic_screen(64, 48, 0), true));
  enc->set_rate(2'000'000, 30);  // the creation rate: nothing to do
  EXPECT_EQ(enc->rate_changes(), 0u);
  enc->set_rate(3'000'000, 30);
  enc->set_rate(3'000'000, 5);
  EXPECT_EQ(enc->rate_changes(), 1u);
  EXPECT_EQ(enc->applied_bitrate(), 3'000'000u);
  // A size change re-initialises at the creation rate; the session's rate
  // must then reach the library again rather than be taken as applied.
  ASSERT_TRUE(enc->encode(tqv_test::synthetic_screen(128, 96, 1), false));
  EXPECT_EQ(enc->applied_bitrate(), 2'000'000u);
  enc->set_rate(3'000'000, 30);
  EXPECT_EQ(enc->rate_changes(), 2u);
  enc->set_max_qp(true, 5);  // fixed at creation
  EXPECT_EQ(enc->config().max_qp, 40);
}

TEST(OpenH264Encoder, OutputQpStaysWithinTheCap) {
  for (uint8_t cap : {uint8_t{24}, uint8_t{40}}) {
    auto enc = OpenH264Encoder::create(100'000, 30, cap);  // starved: QP runs to the cap
    ASSERT_TRUE(enc);
    H264ParserState st;
    int found = 0;
    for (uint64_t i = 0; i < 10; ++i) {
      auto out = (*enc)->encode(tqv_test::synthetic_screen(320, 240, i * 7), i == 0);
      ASSERT_TRUE(out);
      if (out->data.empty()) continue;
      auto r = h264_parse(st, out->data);
      ASSERT_TRUE(r.found);
      EXPECT_GE(r.qp, 10);
      EXPECT_LE(r.qp, cap);
      ++found;
    }
    EXPECT_GT(found, 0);
  }
}

TEST(OpenH264Encoder, StreamIsConstrainedBaselineBt709) {
  tqv_test::TempDir dir;
  const std::string path = (dir.path() / "dump.h264").string();
  {
    auto enc = make();
    std::ofstream out(path, std::ios::binary);
    for (uint64_t i = 0; i < 5; ++i) {
      auto f = enc->encode(tqv_test::synthetic_screen(320, 240, i), i == 0);
      ASSERT_TRUE(f);
      out.write(reinterpret_cast<const char*>(f->data.data()), static_cast<std::streamsize>(f->data.size()));
    }
  }
  const std::string cmd =
      "ffprobe -v error -select_streams v:0 -show_entries "
      "stream=profile,color_space,color_primaries,color_transfer,color_range -of default=nw=1 '" +
      path + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string text;
  char buf[256];
  while (fgets(buf, sizeof(buf), p)) text += buf;
  pclose(p);
  EXPECT_NE(text.find("profile=Constrained Baseline"), std::string::npos) << text;
  EXPECT_NE(text.find("color_space=bt709"), std::string::npos) << text;
  EXPECT_NE(text.find("color_primaries=bt709"), std::string::npos) << text;
  EXPECT_NE(text.find("color_transfer=bt709"), std::string::npos) << text;
  EXPECT_NE(text.find("color_range=tv"), std::string::npos) << text;
}
