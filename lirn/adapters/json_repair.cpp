#include "lirn/adapters/json_repair.hpp"

#include <cstddef>

#include "lirn/util/json_lex.hpp"
#include "lirn/util/utf8.hpp"

namespace lirn {
namespace {

constexpr std::string_view kReplacement = "\\uFFFD";

// Walks the text, rewriting as repair_json_text says. The copy is made from the first
// rewrite on, so a text refused for another reason (a long line of junk) costs no copy.
class Repair {
 public:
  explicit Repair(std::string_view text) : in_(text) {}

  std::optional<std::string> run() {
    while (at_ < in_.size()) {
      if (in_string_) {
        string_step();
      } else {
        value_step();
      }
    }
    if (!out_) return std::nullopt;
    out_->append(in_.substr(kept_));
    return std::move(out_);
  }

 private:
  void keep(size_t n) { at_ += n; }
  void replace(size_t n, std::string_view with) {
    if (!out_) out_.emplace().reserve(in_.size() + 16);
    out_->append(in_.substr(kept_, at_ - kept_)).append(with);
    at_ += n;
    kept_ = at_;
  }

  void string_step() {
    const char c = in_[at_];
    if (static_cast<unsigned char>(c) >= 0x80) return character_step();
    if (c == '"') in_string_ = false;
    if (c != '\\') return keep(1);
    const auto unit = json::unicode_escape(in_, at_);
    if (!unit) return keep(2);  // "\\", "\"" and the like; a text ending in "\" is invalid anyway
    if (json::is_high_surrogate(*unit)) {
      const auto next = json::unicode_escape(in_, at_ + 6);
      if (next && json::is_low_surrogate(*next)) return keep(12);
      return replace(6, kReplacement);
    }
    if (json::is_low_surrogate(*unit)) return replace(6, kReplacement);
    keep(6);
  }

  // One U+FFFD for each maximal ill-formed subsequence, as lossy UTF-8 text reads
  // everywhere else; a valid sequence is kept whole.
  void character_step() {
    const utf8::Decoded d = utf8::decode(in_, at_);
    if (d.valid) return keep(d.len);
    replace(d.len, kReplacement);
  }

  void value_step() {
    const char c = in_[at_];
    if (c == '"') in_string_ = true;
    if (c != '-' && (c < '0' || c > '9')) return keep(1);
    const json::NumberScan number = json::scan_number(in_, at_);
    if (!number.valid) return keep(1);
    const size_t n = number.end - at_;
    if (json::overflows_double(in_.substr(at_, n))) return replace(n, "null");
    keep(n);
  }

  std::string_view in_;
  std::optional<std::string> out_;  // none until the first rewrite
  size_t at_ = 0;
  size_t kept_ = 0;  // bytes before this are in out_
  bool in_string_ = false;
};

}  // namespace

std::optional<std::string> repair_json_text(std::string_view text) { return Repair(text).run(); }

}  // namespace lirn
