#include "media/openh264_encoder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>

#include "media/h264_decoder.hpp"
#include "media/h264_parse.hpp"
#include "media/pump_loop.hpp"
#include "photo_like.hpp"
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

struct Coded {
  uint64_t bytes = 0;
  int outputs = 0;
  double psnr = 0;  // mean luma PSNR over the decoded frames, dB
};

// Encodes the frames (the first forced to a key frame), decodes every
// output and compares it with its input.
Coded code(const OpenH264Config& config, const std::vector<I420Frame>& frames) {
  Coded c;
  auto enc = OpenH264Encoder::create(config);
  auto dec = H264Decoder::create();
  if (!enc || !dec) {
    ADD_FAILURE() << "no encoder or decoder";
    return c;
  }
  double sum = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    auto out = (*enc)->encode(frames[i], i == 0);
    if (!out) {
      ADD_FAILURE() << out.error();
      return c;
    }
    if (out->data.empty()) continue;
    c.bytes += out->data.size();
    ++c.outputs;
    auto pic = (*dec)->decode(out->data, true);
    if (!pic || !*pic) {
      ADD_FAILURE() << "output " << i << " does not decode";
      return c;
    }
    const auto& y = (*pic)->y;
    double se = 0;
    for (size_t k = 0; k < y.size(); ++k) {
      const double d = static_cast<double>(y[k]) - frames[i].data[k];
      se += d * d;
    }
    const double mse = std::max(se / static_cast<double>(y.size()), 1e-3);
    sum += 10 * std::log10(255.0 * 255.0 / mse);
  }
  c.psnr = c.outputs ? sum / c.outputs : 0;
  return c;
}

}  // namespace

// The frames after a session's first key frame: none is left out, also
// while that large key frame is still being paid for.
TEST(OpenH264Encoder, NoFrameSkippedAfterTheFirstKeyFrame) {
  struct Case {
    uint64_t w, h;
    uint32_t bitrate;
  } cases[] = {{1920, 1080, 6'000'000}, {1280, 720, 6'000'000}, {1280, 720, 2'000'000}};
  for (const auto& c : cases) {
    auto enc = OpenH264Encoder::create(c.bitrate, 30, 40);
    ASSERT_TRUE(enc);
    std::vector<int> skipped;
    for (uint64_t i = 0; i < 30; ++i) {
      auto out = (*enc)->encode(tqv_test::synthetic_screen(c.w, c.h, i), i == 0);
      ASSERT_TRUE(out) << out.error();
      if (out->data.empty()) skipped.push_back(static_cast<int>(i));
    }
    EXPECT_TRUE(skipped.empty()) << c.w << "x" << c.h << " at " << c.bitrate << ": " << skipped.size()
                                 << " of 30 frames skipped, the first " << skipped.front();
  }
}

// The settings chosen for screen text against the earlier ones (deblocking
// on, medium complexity) on photograph-like pictures, still and panning
// like a video: the picture keeps its quality for no more bits.
TEST(OpenH264Encoder, PhotographsKeepTheirQualityAtEqualBits) {
  struct Case {
    const char* name;
    int64_t pan;  // pixels a frame
    uint32_t bitrate;
  } cases[] = {{"still photograph", 0, 400'000}, {"panning photograph", 3, 800'000}, {"panning photograph, more bits", 3, 2'500'000}};
  for (const auto& c : cases) {
    std::vector<I420Frame> frames;
    for (int64_t i = 0; i < 12; ++i) frames.push_back(tqv_test::photo_like(640, 360, i * c.pan));
    // Both code every frame: skipping would change what is compared.
    const OpenH264Config before{.bitrate = c.bitrate, .fps = 30, .max_qp = 40, .frame_skip = false,
                                .deblocking = true, .complexity = OpenH264Complexity::Medium};
    const OpenH264Config chosen{.bitrate = c.bitrate, .fps = 30, .max_qp = 40};
    const Coded a = code(before, frames), b = code(chosen, frames);
    ASSERT_GT(a.outputs, 0);
    ASSERT_EQ(a.outputs, static_cast<int>(frames.size())) << c.name;
    ASSERT_EQ(b.outputs, static_cast<int>(frames.size())) << c.name;
    const std::string figures = std::string(c.name) + ": before " + std::to_string(a.bytes) + " bytes " +
                                std::to_string(a.psnr) + " dB, chosen " + std::to_string(b.bytes) + " bytes " +
                                std::to_string(b.psnr) + " dB";
    EXPECT_LE(static_cast<double>(b.bytes), static_cast<double>(a.bytes) * 1.02) << figures;
    EXPECT_GE(b.psnr, a.psnr - 0.3) << figures;
  }
}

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

namespace {

// A busy 960x540 desktop: a text window moving and a console printing.
I420Frame busy_screen(uint64_t n) {
  auto f = tqv_test::synthetic_screen(960, 540, n);
  tqv_test::console_output(f, n);
  return f;
}

double luma_psnr(const DecodedPicture& pic, const I420Frame& frame) {
  double se = 0;
  for (size_t k = 0; k < pic.y.size(); ++k) {
    const double d = static_cast<double>(pic.y[k]) - frame.data[k];
    se += d * d;
  }
  return 10 * std::log10(255.0 * 255.0 / std::max(se / static_cast<double>(pic.y.size()), 1e-3));
}

// The bytes of a sequence of moving-screen frames, the first one forced.
std::vector<std::vector<uint8_t>> stream_of(OpenH264Encoder& e, uint64_t w, uint64_t h, int frames) {
  std::vector<std::vector<uint8_t>> out;
  for (int i = 0; i < frames; ++i) {
    auto r = e.encode(tqv_test::synthetic_screen(w, h, static_cast<uint64_t>(i)), i == 0);
    EXPECT_TRUE(r.has_value());
    out.push_back(r ? r->data : std::vector<uint8_t>{});
  }
  return out;
}

}  // namespace

// Key frames on a slow link: one larger than the link's queue loses a packet
// whatever happens, so the viewer asks again and gets one as large. With a
// limit the key frame comes within it, and the delta frames after it decode
// against it (the library was started afresh at a higher floor).
TEST(OpenH264Encoder, KeyFramesComeWithinTheLimitAndTheStreamGoesOn) {
  struct Row {
    size_t limit;
    size_t at_most;  // what the key frame may take
  };
  // Unlimited, this picture's key frame is about 90 KB at 1 Mbit/s. Below
  // what the top quantiser gives (about 18 KB) it comes at that quantiser.
  // The rate is one the delta frames keep within at the raised floor, so
  // that their quantiser stays near the key frame's and a fall in quality
  // can only be drift.
  for (const Row row : {Row{60'000, 60'000}, Row{35'000, 35'000}, Row{22'000, 22'000}, Row{5'000, 25'000}}) {
    SCOPED_TRACE(row.limit);
    auto enc = make(40, 6'000'000);
    auto dec = H264Decoder::create();
    ASSERT_TRUE(dec);
    H264ParserState st;
    double key_psnr = 0;
    for (uint64_t n = 0; n < 40; ++n) {
      if (n == 10) enc->set_key_limit(row.limit);
      const auto frame = busy_screen(n);
      auto out = enc->encode(frame, n == 0 || n == 10);
      ASSERT_TRUE(out) << out.error();
      ASSERT_FALSE(out->data.empty());
      EXPECT_EQ(out->key, n == 0 || n == 10) << "frame " << n;
      if (n == 10) {
        EXPECT_LE(out->data.size(), row.at_most);
        EXPECT_GT(enc->min_qp(), 10);
      }
      auto pic = (*dec)->decode(out->data, true);
      ASSERT_TRUE(pic && *pic) << "frame " << n << " does not decode";
      // A delta frame predicted from a picture the decoder does not have
      // drifts away from its input, further with every frame.
      const double psnr = luma_psnr(**pic, frame);
      if (n == 10) key_psnr = psnr;
      if (n > 10) EXPECT_GT(psnr, key_psnr - 2) << "frame " << n;
      const auto qp = h264_parse(st, out->data);
      ASSERT_TRUE(qp.found);
      if (n >= 10) EXPECT_GE(qp.qp, enc->min_qp()) << "frame " << n;
    }
    if (row.limit < 18'000) EXPECT_EQ(enc->min_qp(), 51);
  }
}

// A floor raised for the key frames over the quantiser cap does not pin the
// delta frames at it: a moving picture's delta frames still keep near the
// target, where pinned they went on at what that quantiser gives.
TEST(OpenH264Encoder, DeltaFramesKeepTheTargetUnderARaisedFloor) {
  // At this rate the key frame's limit asks for a floor over the cap of 40;
  // pinned there, this picture's delta frames took 2.5 times the target.
  const uint32_t rate = 1'500'000;
  auto enc = make(40, rate);
  enc->set_key_limit(key_frame_limit(rate));
  uint64_t late = 0;
  for (uint64_t n = 0; n < 90; ++n) {
    auto out = enc->encode(busy_screen(n), n == 0);
    ASSERT_TRUE(out) << out.error();
    if (n == 0) ASSERT_GT(enc->min_qp(), 40) << "the key frame raised no floor over the cap";
    if (n >= 30) late += out->data.size();
  }
  // Two seconds at 30 frames a second, once the rate control has settled.
  EXPECT_LE(static_cast<double>(late) * 8 / 2, rate * 1.25);
}

// On a good link nothing changes: a limit the key frames stay within, or
// none, gives the very same stream as an encoder never given one.
TEST(OpenH264Encoder, KeyLimitAboveTheKeyFramesChangesNothing) {
  std::vector<std::vector<uint8_t>> plain;
  {
    auto enc = make(40, 6'000'000);
    for (uint64_t n = 0; n < 20; ++n) plain.push_back(enc->encode(busy_screen(n), n % 10 == 0)->data);
  }
  for (size_t limit : {size_t{0}, key_frame_limit(6'000'000)}) {
    SCOPED_TRACE(limit);
    auto enc = make(40, 6'000'000);
    enc->set_key_limit(limit);
    for (uint64_t n = 0; n < 20; ++n) {
      auto out = enc->encode(busy_screen(n), n % 10 == 0);
      ASSERT_TRUE(out);
      EXPECT_EQ(out->data, plain[n]) << "frame " << n;
    }
    EXPECT_EQ(enc->min_qp(), 10);
  }
}

// Once the link allows much more, the raised floor goes with a key frame of
// the encoder's own; a little more changes nothing (no key frame per step).
TEST(OpenH264Encoder, RaisedFloorComesDownWhenTheLimitRisesFar) {
  auto enc = make(40, 1'000'000);
  auto dec = H264Decoder::create();
  ASSERT_TRUE(dec);
  enc->set_key_limit(20'000);
  uint64_t n = 0;
  auto next = [&](bool force) {
    auto out = enc->encode(busy_screen(n++), force);
    EXPECT_TRUE(out);
    if (!out) return EncodedFrame{};
    auto pic = (*dec)->decode(out->data, true);
    EXPECT_TRUE(pic && *pic) << "frame " << n - 1 << " does not decode";
    return *out;
  };
  EXPECT_TRUE(next(true).key);
  const int raised = enc->min_qp();
  ASSERT_GT(raised, 40);
  EXPECT_FALSE(next(false).key);
  enc->set_key_limit(24'000);
  EXPECT_FALSE(next(false).key);
  EXPECT_EQ(enc->min_qp(), raised);
  enc->set_key_limit(400'000);
  EXPECT_TRUE(next(false).key);
  EXPECT_LE(enc->min_qp(), raised - 6);
  EXPECT_FALSE(next(false).key);
  // No limit any more: the library's own floor again.
  enc->set_key_limit(0);
  EXPECT_TRUE(next(false).key);
  EXPECT_EQ(enc->min_qp(), 10);
  EXPECT_FALSE(next(false).key);
}

// An encoder set up ahead of its first frame codes exactly what a new
// encoder with the same settings codes: the early set-up changes the time
// of the first frame, not its picture.
TEST(OpenH264Encoder, PreparedEncoderCodesLikeANewOne) {
  struct Case {
    const char* what;
    OpenH264Config config;
    uint32_t w, h;
    size_t key_limit = 0;  // set before the first frame, on both
  };
  const Case cases[] = {
      {"selected encoder", {.bitrate = 2'000'000, .fps = 30}, 640, 360},
      {"low rate, odd size", {.bitrate = 300'000, .fps = 12}, 322, 182},
      {"software-only cap, other tools", {.bitrate = 3'000'000, .fps = 30, .max_qp = 24, .frame_skip = true,
        .deblocking = true, .complexity = OpenH264Complexity::High}, 480, 270},
      // The first key frame is made again above the limit, on both alike.
      {"key frames limited", {.bitrate = 2'000'000, .fps = 30}, 640, 360, 6'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto prepared = OpenH264Encoder::create(c.config);
    ASSERT_TRUE(prepared);
    if (c.key_limit) (*prepared)->set_key_limit(c.key_limit);
    ASSERT_TRUE((*prepared)->prepare(c.w, c.h));
    EXPECT_TRUE((*prepared)->prepared_for(c.w, c.h));
    EXPECT_FALSE((*prepared)->prepared_for(c.w + 2, c.h));
    auto fresh = OpenH264Encoder::create(c.config);
    ASSERT_TRUE(fresh);
    EXPECT_FALSE((*fresh)->prepared_for(c.w, c.h));
    if (c.key_limit) (*fresh)->set_key_limit(c.key_limit);
    const auto want = stream_of(**fresh, c.w, c.h, 8);
    const auto got = stream_of(**prepared, c.w, c.h, 8);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(got[i] == want[i]) << "frame " << i;
    EXPECT_TRUE(has_nal(got[0], 5));
    if (c.key_limit) EXPECT_GT((*prepared)->min_qp(), 10);  // it was made again
    // Once it has coded a frame it is no longer a prepared encoder.
    EXPECT_FALSE((*prepared)->prepared_for(c.w, c.h));
    EXPECT_FALSE((*prepared)->prepare(c.w, c.h));
  }
}

// A prepared encoder given frames of another size starts over at that size
// with a key frame, as any encoder does on a size change.
TEST(OpenH264Encoder, PreparedEncoderFollowsAnotherFrameSize) {
  auto e = OpenH264Encoder::create(OpenH264Config{.bitrate = 2'000'000, .fps = 30});
  ASSERT_TRUE(e);
  ASSERT_TRUE((*e)->prepare(640, 360));
  auto out = (*e)->encode(tqv_test::synthetic_screen(320, 240, 0), false);
  ASSERT_TRUE(out);
  EXPECT_TRUE(has_nal(out->data, 5));
  auto dec = H264Decoder::create();
  ASSERT_TRUE(dec);
  auto pic = (*dec)->decode(out->data);
  ASSERT_TRUE(pic && *pic);
  EXPECT_EQ((**pic).width, 320);
  EXPECT_EQ((**pic).height, 240);
  // Sizes the library cannot take are refused at preparation already.
  auto big = OpenH264Encoder::create(OpenH264Config{.bitrate = 2'000'000, .fps = 30});
  ASSERT_TRUE(big);
  EXPECT_FALSE((*big)->prepare(4096, 2304));
  EXPECT_FALSE((*big)->prepare(0, 360));
}
