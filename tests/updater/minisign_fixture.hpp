// Keys and signatures made by the minisign command-line tool, for tests of
// the updater's verifier and of update checks.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <sodium.h>

#include "support/temp_dir.hpp"

namespace tqv_test {

inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

inline void run_or_throw(const std::string& cmd) {
  if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + cmd);
}

inline std::string base64_std(const std::string& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// One key pair in a folder: minisign.pub, minisign.key.
class MinisignKeys {
 public:
  explicit MinisignKeys(std::filesystem::path dir) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    run_or_throw("minisign -G -W -p " + shell_quote(pub().string()) + " -s " + shell_quote(sec().string()));
  }
  std::filesystem::path pub() const { return dir_ / "minisign.pub"; }
  std::filesystem::path sec() const { return dir_ / "minisign.key"; }
  // The key setting: the Base64 text of the public-key file.
  std::string setting() const { return base64_std(read_file(pub())); }
  // Signs the file into <file>.minisig (prehashed, or legacy) and returns
  // the signature's text.
  std::string sign(const std::filesystem::path& file, const std::string& trusted_comment, bool legacy = false) const {
    auto sig = file.string() + ".minisig";
    run_or_throw("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + shell_quote(sec().string()) + " -x " +
                 shell_quote(sig) + " -t " + shell_quote(trusted_comment) + " -m " + shell_quote(file.string()));
    return read_file(sig);
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace tqv_test
