// Binary-channel header frames, the 64 KiB framing and the blob digest.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "records/bin_msg.hpp"

namespace tqv_core::records {
namespace {

// An accepted text comes back as "<ok>", which is no error text, so a case that wrongly parses
// fails with a readable difference.
std::string error_of(std::string_view text) {
  auto m = BinMsg::from_str(text);
  return m ? std::string("<ok>") : m.error();
}

TEST(RecordsBinMsg, Writing) {
  // An optional that is not set leaves no key behind: neither "offer" nor "i" shows up as null.
  EXPECT_EQ((BinMsg{BinMsg::Blob{7, "image", 1024, std::nullopt, std::nullopt}}.serialize()),
            R"({"t":"blob","id":7,"kind":"image","size":1024})");
  // Presence decides, not the value: an index of 0 is still written, since leaving it out would
  // read back as no index at all.
  EXPECT_EQ((BinMsg{BinMsg::Blob{8, "file", 12, 3, 0}}.serialize()),
            R"({"t":"blob","id":8,"kind":"file","size":12,"offer":3,"i":0})");
  EXPECT_EQ((BinMsg{BinMsg::Blob{8, "file", 12, std::nullopt, 2}}.serialize()),
            R"({"t":"blob","id":8,"kind":"file","size":12,"i":2})");
  EXPECT_EQ((BinMsg{BinMsg::BlobAbort{8}}.serialize()), R"({"t":"blob_abort","id":8})");
  // 5368709120 is 5 * 2^30, above the 32-bit limit of 4294967295, so a count narrowed on the way
  // to the text would show here.
  EXPECT_EQ((BinMsg{BinMsg::BlobAck{8, 5368709120}}.serialize()), R"({"t":"blob_ack","id":8,"done":5368709120})");
  const std::string digest(64, 'a');
  EXPECT_EQ((BinMsg{BinMsg::BlobEnd{7, digest}}.serialize()), R"({"t":"blob_end","id":7,"sha256":")" + digest + "\"}");
}

TEST(RecordsBinMsg, Reading) {
  // The tag stands last here, so the fields before it have to be kept until the variant is known.
  // A null optional counts as absent, and the unknown key "x" is passed over.
  auto blob = BinMsg::from_str(R"({"id":1,"kind":"file","size":3,"offer":null,"i":null,"x":1,"t":"blob"})");
  ASSERT_TRUE(blob.has_value());
  const auto& b = std::get<BinMsg::Blob>(blob->body);
  EXPECT_EQ(b.id, 1u);
  EXPECT_EQ(b.kind, "file");
  EXPECT_EQ(b.size, 3u);
  EXPECT_FALSE(b.offer.has_value());
  EXPECT_FALSE(b.i.has_value());
  auto with = BinMsg::from_str(R"({"t":"blob","id":2,"kind":"file","size":0,"offer":4,"i":5})");
  ASSERT_TRUE(with.has_value());
  EXPECT_EQ(std::get<BinMsg::Blob>(with->body).offer, 4u);
  EXPECT_EQ(std::get<BinMsg::Blob>(with->body).i, 5u);
  // The array form holds the tag first and then the fields in order. The digest's length is not
  // checked on reading: "ab" is taken as it is.
  auto end = BinMsg::from_str(R"(["blob_end",3,"ab"])");
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(std::get<BinMsg::BlobEnd>(end->body).sha256, "ab");
  // In the array form an optional field still needs its place, held by null. Without the two nulls
  // the same frame is refused in the table below.
  ASSERT_TRUE(BinMsg::from_str(R"(["blob",1,"image",3,null,null])").has_value());
  // Past 4 GiB: a file's acknowledged bytes are 64-bit.
  auto ack = BinMsg::from_str(R"({"t":"blob_ack","id":9,"done":5368709120})");
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(std::get<BinMsg::BlobAck>(ack->body).id, 9u);
  EXPECT_EQ(std::get<BinMsg::BlobAck>(ack->body).done, 5368709120u);

  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // Errors about the tag or the outer shape carry a position, errors about a field do not. In the
  // "Blob" row, column 11 is the closing quote of the tag's value. Lengths leave out the tag:
  // ["blob",1,"image",3] has four elements and is reported as length 3.
  const Case cases[] = {
      {R"({"t":"blob","id":1,"kind":"file"})", "missing field `size`"},
      {R"({"t":"blob_abort"})", "missing field `id`"},
      {R"({"t":"blob_end","id":1})", "missing field `sha256`"},
      {R"({"t":"Blob","id":1})",
       "unknown variant `Blob`, expected one of `blob`, `blob_end`, `blob_abort`, `blob_ack` at line 1 column 11"},
      {R"({"t":"blob_ack","id":1})", "missing field `done`"},
      {R"({"t":"blob_ack","id":1,"done":-5})", "invalid value: integer `-5`, expected u64"},
      {R"({"t":"blob","id":4294967296,"kind":"image","size":1})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"t":"blob","id":1,"kind":"image","size":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"t":"blob","id":1,"kind":"image","size":1,"offer":1.5})",
       "invalid type: floating point `1.5`, expected u32"},
      {R"({"t":"blob_abort","id":1,"id":2})", "duplicate field `id`"},
      {R"([1])", "invalid type: integer `1`, expected variant identifier at line 1 column 2"},
      {R"(null)", "invalid type: null, expected internally tagged enum BinMsg at line 1 column 4"},
      {R"(["blob",1,"image",3])", "invalid length 3, expected struct variant BinMsg::Blob with 5 elements"},
      {R"(["blob_abort"])", "invalid length 0, expected struct variant BinMsg::BlobAbort with 1 element"},
      {R"(["blob_end",1,"x",2])", "invalid length 3, expected 2 elements in sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

TEST(RecordsBinMsg, FramingAndDigest) {
  // The published digest of empty input; it also fixes what an empty blob's end frame would carry.
  EXPECT_EQ(sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::string abc = "abc";
  // The span only borrows the bytes of abc, which must stay alive and unchanged until the hasher
  // check at the end of the test.
  const std::span<const std::uint8_t> abc_bytes(reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size());
  EXPECT_EQ(sha256_hex(abc_bytes), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  struct Case {
    std::size_t size;
    std::vector<std::size_t> chunks;
  };
  // Empty data gives no chunk at all, and an exact multiple gives no empty chunk at its end. 3 *
  // 65536 + 10 bytes give three full chunks and one of 10.
  const Case cases[] = {
      {0, {}},
      {1, {1}},
      {65536, {65536}},
      {65537, {65536, 1}},
      {3 * 65536 + 10, {65536, 65536, 65536, 10}},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> data(c.size);
    // The pattern repeats every 256 bytes, so all full chunks hold the same bytes. Swapping two of
    // them would leave the digest unchanged, which is why the order is checked by address.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    std::vector<std::size_t> sizes;
    Sha256 running;
    std::size_t next = 0;
    bool in_order = true;
    for_each_blob_chunk(data, [&](std::span<const std::uint8_t> chunk) {
      // Once false, this stays false. Comparing addresses also proves that each chunk is a view
      // into data and not a copy.
      in_order = in_order && chunk.data() == data.data() + next;
      next += chunk.size();
      sizes.push_back(chunk.size());
      running.update(chunk);
    });
    EXPECT_EQ(sizes, c.chunks) << c.size;
    EXPECT_TRUE(in_order);
    // Hashing chunk by chunk must equal hashing the whole, including the empty case, where update
    // is not called even once.
    EXPECT_EQ(running.finish_hex(), sha256_hex(data)) << c.size;
  }
  // The hasher starts over after finishing.
  Sha256 h;
  // The first finish ends the digest of "abc" and is thrown away. If any state survived it, the
  // second would not equal the digest of empty input.
  h.update(abc_bytes);
  (void)h.finish_hex();
  EXPECT_EQ(h.finish_hex(), sha256_hex({}));
}

}  // namespace
}  // namespace tqv_core::records
