// tqv_minisign_verify (--key-file F | --key-setting TEXT) --sig F [--version V] FILE
// Checks FILE against a minisign signature with the updater's verifier.
// Exit 0 with the trusted comment on stdout; 1 with the refusal on stderr;
// 2 on bad usage or an unreadable file.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>

#include "updater/minisign.hpp"

namespace upd = farlin_remote_lib::updater;

namespace {

// Reads the whole file as raw bytes. Only a failed open gives nullopt; an empty file gives an
// empty string, so the caller can tell the two apart.
std::optional<std::string> slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

int usage() {
  std::cerr << "usage: tqv_minisign_verify (--key-file F | --key-setting TEXT) --sig F [--version V] FILE\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> key_file, key_setting, sig_file, version, file;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the next argument and moves i past it, so the loop does not meet the value again as an
    // option or a file name. Gives nullopt when the option is the last argument.
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (a == "--key-file") key_file = value();
    else if (a == "--key-setting") key_setting = value();
    else if (a == "--sig") sig_file = value();
    else if (a == "--version") version = value();
    else if (!a.starts_with("--") && !file) file = a;
    else return usage();
    // Looks up the field this option has just set; it is empty when value() found no argument, as
    // in a command line ending in --sig.
    if (a.starts_with("--") && !(a == "--key-file" ? key_file : a == "--key-setting" ? key_setting
                                  : a == "--sig" ? sig_file : version))
      return usage();
  }
  // Equal has_value() means both key options or neither; exactly one must be given.
  if (key_file.has_value() == key_setting.has_value() || !sig_file || !file) return usage();

  std::expected<upd::MinisignKey, std::string> key;
  if (key_file) {
    auto text = slurp(*key_file);
    if (!text) return std::cerr << "cannot read " << *key_file << "\n", 2;
    key = upd::parse_public_key_file(*text);
  } else {
    key = upd::parse_public_key_setting(*key_setting);
  }
  // A key that does not parse counts as a refusal, exit 1, not as an unreadable file. The comma
  // expression writes the message and then yields the exit code.
  if (!key) return std::cerr << key.error() << "\n", 1;
  auto sig = slurp(*sig_file);
  auto data = slurp(*file);
  if (!sig || !data) return std::cerr << "cannot read the signature or the file\n", 2;
  // A view into data, not a copy, so data must stay unchanged until verify_package returns.
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(data->data()), data->size());
  auto comment = upd::verify_package(*key, *sig, bytes, version.value_or(""));
  if (!comment) return std::cerr << comment.error() << "\n", 1;
  std::cout << *comment << "\n";
  return 0;
}
