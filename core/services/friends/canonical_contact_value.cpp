#include "core/services/friends/canonical_contact_value.h"

#include <cstdint>
#include <cstring>

#include "core/domain/crypto/base64.h"
#include "core/domain/utf8.h"

namespace qv::friends {
namespace {

// A cursor over the value; every step either takes exactly the written form
// or fails, and a failure leaves the text to the general reader.
class CanonicalCursor {
 public:
  explicit CanonicalCursor(std::string_view text) : text_(text) {}

  bool done() const { return pos_ == text_.size(); }

  // The words are constants, so each comparison is a fixed-size one.
  template <std::size_t N>
  bool literal(const char (&word)[N]) {
    constexpr std::size_t n = N - 1;
    if (text_.size() - pos_ < n || std::memcmp(text_.data() + pos_, word, n) != 0) return false;
    pos_ += n;
    return true;
  }

  // A string without escapes or control characters; well-formed UTF-8 only,
  // as the JSON reader demands.
  bool text(std::string_view& out) {
    if (!literal("\"")) return false;
    const std::size_t start = pos_;
    const void* quote = std::memchr(text_.data() + start, '"', text_.size() - start);
    if (quote == nullptr) return false;
    const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(quote) - text_.data());
    // Plain ASCII up to the quote, the usual text, is checked in one pass
    // without a branch per byte; a text with other bytes is walked.
    unsigned other = 0;
    for (std::size_t i = start; i < end; ++i) {
      const auto c = static_cast<unsigned char>(text_[i]);
      other |= static_cast<unsigned>(c < 0x20) | static_cast<unsigned>(c == '\\') | static_cast<unsigned>(c >= 0x80);
    }
    if (other != 0) {
      for (std::size_t i = start; i < end;) {
        const auto c = static_cast<unsigned char>(text_[i]);
        if (c < 0x80) {
          if (c < 0x20 || c == '\\') return false;  // a control character or an escape
          ++i;
          continue;
        }
        const int n = utf8_sequence_at(text_.substr(0, end), i);
        if (n < 0) return false;
        i += static_cast<std::size_t>(n);
      }
    }
    out = text_.substr(start, end - start);
    pos_ = end + 1;
    return true;
  }

  // -?(0|[1-9][0-9]*) of at most 18 digits, so it cannot overflow; "-0" is
  // left to the general reader. A 19th digit is read only to refuse the
  // number, never added in (19 digits can pass the int64 range).
  bool integer(std::int64_t& out) {
    const bool negative = pos_ < text_.size() && text_[pos_] == '-';
    if (negative) ++pos_;
    const std::size_t start = pos_;
    std::int64_t v = 0;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9' && pos_ - start < 19) {
      if (pos_ - start < 18) v = v * 10 + (text_[pos_] - '0');
      ++pos_;
    }
    const std::size_t digits = pos_ - start;
    if (digits == 0 || digits > 18 || (text_[start] == '0' && (digits > 1 || negative))) return false;
    // A fraction or an exponent is no integer of this form.
    if (pos_ < text_.size() && (text_[pos_] == '.' || text_[pos_] == 'e' || text_[pos_] == 'E')) return false;
    out = negative ? -v : v;
    return true;
  }

  bool boolean(bool& out) {
    if (literal("true")) {
      out = true;
      return true;
    }
    out = false;
    return literal("false");
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

std::optional<ContactLevel> level_named(std::string_view name) {
  if (name == "friend") return ContactLevel::Friend;
  if (name == "blocked") return ContactLevel::Blocked;
  if (name == "removed") return ContactLevel::Removed;
  return std::nullopt;
}

}  // namespace

std::optional<SyncedContact> read_canonical_contact_value(std::string_view account, std::string_view text) {
  CanonicalCursor in(text);
  SyncedContact out;
  if (!in.literal(R"({"auto_accept":)") || !in.boolean(out.auto_accept)) return std::nullopt;
  if (!in.literal(R"(,"created_at":)") || !in.integer(out.created_at)) return std::nullopt;
  if (!in.literal(R"(,"device_acl":[)")) return std::nullopt;
  if (!in.literal("]")) {
    do {
      std::string_view id;
      if (!in.text(id)) return std::nullopt;
      // The reader's rules for the list: 1 to 128 bytes, the first 256 kept.
      if (!id.empty() && id.size() <= 128 && out.device_acl.size() < kDeviceAclCap) out.device_acl.emplace_back(id);
    } while (in.literal(","));
    if (!in.literal("]")) return std::nullopt;
  }
  std::string_view handle, level, key;
  if (!in.literal(R"(,"handle":)") || !in.text(handle)) return std::nullopt;
  if (!in.literal(R"(,"level":)") || !in.text(level)) return std::nullopt;
  if (!in.literal(R"(,"pubkey":)") || !in.text(key)) return std::nullopt;
  if (in.literal(R"(,"reset_at":)")) {
    std::int64_t reset_at = 0;
    if (!in.integer(reset_at)) return std::nullopt;
    out.reset_at = reset_at;
  }
  if (!in.literal("}") || !in.done()) return std::nullopt;
  const auto named = level_named(level);
  if (!named || !crypto::base64_decode_exact(key, out.pubkey)) return std::nullopt;
  out.level = *named;
  // A handle of at most 128 bytes is kept whole; only a longer one is cut.
  out.handle = handle.size() <= 128 ? std::string(handle) : clamp_handle_128(handle);
  out.account_id = std::string(account);
  return out;
}

}  // namespace qv::friends
