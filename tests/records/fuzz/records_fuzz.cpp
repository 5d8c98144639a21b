/*
 * Runs one byte string through the record readers and checks what must hold for any input. A
 * refusal must carry a message, a text that parses must also be skippable, and a parsed value must
 * survive being written and read again in both layouts. check_one reports the first broken rule as
 * text and otherwise returns an empty one, so it needs no test framework. The libFuzzer entry
 * turns such a text into an abort.
 */
#include "records_fuzz.hpp"

#include <string_view>

#include "records/bin_msg.hpp"
#include "records/fields.hpp"
#include "records/perm.hpp"
#include "records/signal_msg.hpp"
#include "records/text_reader.hpp"
#include "records/viewer_msg.hpp"

namespace tqv_core::records::fuzz {

std::string check_one(const std::uint8_t* data, std::size_t size) {
  // The view borrows the input and uses the given size, so a zero byte is ordinary content and
  // does not end the text.
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // Every reader returns, whatever the text; a refusal is a short text.
  if (auto m = SignalIn::from_str(text); !m && m.error().empty()) return "SignalIn refused without a message";
  if (auto m = ViewerMsg::from_str(text); !m && m.error().empty()) return "ViewerMsg refused without a message";
  if (auto m = BinMsg::from_str(text); !m && m.error().empty()) return "BinMsg refused without a message";
  (void)Perm::from_str(text);

  TextReader parse(text);
  auto value = parse.parse_value();
  // finish runs only after a value was read, and rejects anything left behind it.
  const bool parsed = value && parse.finish().has_value();

  // Skipping accepts everything parsing does (it only drops the depth limit).
  TextReader skip(text);
  const bool skipped = skip.skip_value().has_value() && skip.finish().has_value();
  // The rule goes one way only: text nested past the parser's limit may be skipped yet not parsed.
  if (parsed && !skipped) return "skip_value refused a text that parse_value read";

  if (parsed) {
    // The written form of a kept value reads back to itself.
    const std::string once = to_compact_text(to_json_value(*value));
    TextReader again(once);
    auto back = again.parse_value();
    if (!back || !again.finish()) return "written value does not read back: " + once;
    // The comparison is with the first written form, not the input, because writing sorts keys and
    // drops duplicates: {"b":1,"a":2} becomes {"a":2,"b":1}.
    const std::string twice = to_compact_text(to_json_value(*back));
    if (twice != once) return "written value changed on a second round: " + once + " -> " + twice;
    const std::string pretty = to_pretty_text(to_json_value(*value));
    TextReader pr(pretty);
    auto pv = pr.parse_value();
    if (!pv || !pr.finish() || to_compact_text(to_json_value(*pv)) != once) {
      return "pretty form does not read back: " + pretty;
    }
  }
  return {};
}

}  // namespace tqv_core::records::fuzz

#ifdef TQV_LIBFUZZER
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string broken = tqv_core::records::fuzz::check_one(data, size);
  if (!broken.empty()) {
    std::fprintf(stderr, "invariant broken: %s\n", broken.c_str());
    // libFuzzer notices a crash, not a return value, so the message is printed before the abort.
    std::abort();
  }
  return 0;
}
#endif
