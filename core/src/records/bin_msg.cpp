/*
 * Turns the JSON header frames of a blob transfer into BinMsg values and back, and hashes blob
 * bytes with libsodium. Parsing goes in two steps: read_tagged_message picks a variant, then
 * from_str hands the message to that variant's field table and lambda, which fill one struct that
 * becomes the body. Writing visits the body and emits the tag first, then the fields. The hasher
 * keeps a running state, so the bytes may arrive in slices.
 */
#include "records/bin_msg.hpp"

#include <array>

#include "records/fields.hpp"
#include "records/record_reader.hpp"

namespace tqv_core::records {
namespace {

using Done = std::expected<void, std::string>;
using P = Presence;
using V = BufferedValue;

// The case labels in from_str are positions in this list. The assertion below compares only the
// number of tags with the number of Body alternatives, not their order, and serialize spells the
// tags out again, so a renamed or moved tag has to be changed in each place.
constexpr std::array<std::string_view, 4> kTags{"blob", "blob_end", "blob_abort", "blob_ack"};
static_assert(std::variant_size_v<BinMsg::Body> == kTags.size());
constexpr TaggedShape kShape{"BinMsg", kTags};

// A field's position here is the index its lambda in from_str receives: in kBlob, 2 is size and 4
// is i. Reordering a table means reordering the lambda too.
constexpr std::array<FieldSpec, 5> kBlob{
    {{"id", P::required}, {"kind", P::required}, {"size", P::required}, {"offer", P::optional}, {"i", P::optional}}};
constexpr std::array<FieldSpec, 2> kBlobEnd{{{"id", P::required}, {"sha256", P::required}}};
constexpr std::array<FieldSpec, 1> kBlobAbort{{{"id", P::required}}};
constexpr std::array<FieldSpec, 2> kBlobAck{{{"id", P::required}, {"done", P::required}}};

template <typename Msg, typename F>
std::expected<BinMsg, std::string> variant(const TaggedMessage& m, std::string_view name,
                                           std::span<const FieldSpec> fields, F&& assign) {
  // In array form offer and i must be given, as null for none.
  auto msg = read_variant<Msg>(m, name, fields, std::forward<F>(assign), true);
  if (!msg) return std::unexpected(std::move(msg.error()));
  return BinMsg{std::move(*msg)};
}

// SHA-256 works without it; it only picks the fastest implementation.
void ensure_sodium() {
  // A function-local static is initialised once, even when several threads build their first
  // hasher together.
  static const int once = sodium_init();
  (void)once;
}

}  // namespace

std::expected<BinMsg, std::string> BinMsg::from_str(std::string_view text) {
  auto t = read_tagged_message(text, kShape);
  if (!t) return std::unexpected(t.error());
  switch (t->variant) {
    case 0:
      return variant<Blob>(*t, "BinMsg::Blob", kBlob, [](Blob& r, std::size_t i, const V& v) -> Done {
        switch (i) {
          case 0: return assign_field(r.id, read_u32_field, v);
          case 1: return assign_field(r.kind, read_str_field, v);
          case 2: return assign_field(r.size, read_u64_field, v);
          case 3: return assign_field(r.offer, read_opt_u32_field, v);
          default: return assign_field(r.i, read_opt_u32_field, v);
        }
      });
    case 1:
      return variant<BlobEnd>(*t, "BinMsg::BlobEnd", kBlobEnd, [](BlobEnd& r, std::size_t i, const V& v) -> Done {
        if (i == 0) return assign_field(r.id, read_u32_field, v);
        return assign_field(r.sha256, read_str_field, v);
      });
    case 2:
      return variant<BlobAbort>(*t, "BinMsg::BlobAbort", kBlobAbort,
                                [](BlobAbort& r, std::size_t, const V& v) -> Done {
                                  return assign_field(r.id, read_u32_field, v);
                                });
    // Position 3, blob_ack; being the default, it also gives every path through the function a
    // return.
    default:
      return variant<BlobAck>(*t, "BinMsg::BlobAck", kBlobAck, [](BlobAck& r, std::size_t i, const V& v) -> Done {
        if (i == 0) return assign_field(r.id, read_u32_field, v);
        return assign_field(r.done, read_u64_field, v);
      });
  }
}

// A Blob with id 3, kind "file", size 10 and no offer or i becomes
// {"t":"blob","id":3,"kind":"file","size":10}.
std::string BinMsg::serialize() const {
  std::string out;
  ObjectWriter w(out);
  struct Visitor {
    ObjectWriter& w;
    void operator()(const Blob& m) const {
      write_str_field(w, "t", "blob");
      write_u32_field(w, "id", m.id);
      write_str_field(w, "kind", m.kind);
      write_u64_field(w, "size", m.size);
      // An empty offer or i leaves its key out of the object altogether; no null is written.
      if (m.offer) write_u32_field(w, "offer", *m.offer);
      if (m.i) write_u32_field(w, "i", *m.i);
    }
    void operator()(const BlobEnd& m) const {
      write_str_field(w, "t", "blob_end");
      write_u32_field(w, "id", m.id);
      write_str_field(w, "sha256", m.sha256);
    }
    void operator()(const BlobAbort& m) const {
      write_str_field(w, "t", "blob_abort");
      write_u32_field(w, "id", m.id);
    }
    void operator()(const BlobAck& m) const {
      write_str_field(w, "t", "blob_ack");
      write_u32_field(w, "id", m.id);
      write_u64_field(w, "done", m.done);
    }
  };
  std::visit(Visitor{w}, body);
  w.finish();
  return out;
}

Sha256::Sha256() {
  ensure_sodium();
  crypto_hash_sha256_init(&state_);
}

// Slice boundaries do not affect the digest: feeding 64 KiB slices in order gives the same result
// as feeding the whole blob at once.
void Sha256::update(std::span<const std::uint8_t> bytes) {
  crypto_hash_sha256_update(&state_, bytes.data(), bytes.size());
}

std::string Sha256::finish_hex() {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest;
  crypto_hash_sha256_final(&state_, digest.data());
  // A finalised state must not be fed again, so it is initialised anew for the next blob.
  crypto_hash_sha256_init(&state_);
  // 32 digest bytes give 64 digits, and sodium_bin2hex also writes a terminating NUL, hence 65
  // chars; the returned string leaves the NUL out.
  std::array<char, crypto_hash_sha256_BYTES * 2 + 1> hex;
  sodium_bin2hex(hex.data(), hex.size(), digest.data(), digest.size());
  return std::string(hex.data(), crypto_hash_sha256_BYTES * 2);
}

// Empty input is valid and gives the digest of the empty message, still 64 digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish_hex();
}

}  // namespace tqv_core::records
