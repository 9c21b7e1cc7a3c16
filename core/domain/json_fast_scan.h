// A quick first pass of the strict JSON readers over well-formed text. The
// library's parser reads a string character by character, which dominates the
// cost of a control line that carries hundreds of KiB of certificate or chunk
// text; this pass copies runs of plain string bytes (no quotation mark,
// backslash, control byte or byte above 0x7F) eight at a time.
//
// It feeds the same events to the same handler as nlohmann's SAX parser does
// (null, boolean, number_integer, number_unsigned, number_float with its
// literal, string, start_object, key, end_object, start_array, end_array), in
// the same order, and only for text that parser accepts whole. It settles
// nothing else: on any fault, and whenever the handler refuses an event, it
// stops and answers false, and the caller parses the text again with the
// library on a fresh handler, so every error text, and every rule the library
// keeps that this pass does not know, stays the library's own. Header-only;
// pure; it nests without recursion (the handler bounds the depth).
#pragma once

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/json_string.h"
#include "core/domain/utf8.h"

namespace qv::json_fast_scan {

constexpr bool is_plain_string_byte(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

// The value of four hexadecimal digits at `p`, or -1.
inline int read_hex4(const char* p) {
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = p[i];
    int d = 0;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return -1;
    }
    v = v * 16 + d;
  }
  return v;
}

inline void append_code_point(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

class Scanner {
 public:
  explicit Scanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  template <class Handler>
  bool run(Handler& h) {
    enum class Next : std::uint8_t { Value, Key, AfterValue };
    std::vector<bool> in_object;  // the open containers, innermost last
    Next next = Next::Value;
    for (;;) {
      skip_space();
      switch (next) {
        case Next::Value: {
          if (p_ == end_) return false;
          const char c = *p_;
          if (c == '{' || c == '[') {
            ++p_;
            const bool object = c == '{';
            if (!(object ? h.start_object(static_cast<std::size_t>(-1)) : h.start_array(static_cast<std::size_t>(-1)))) {
              return false;
            }
            skip_space();
            if (p_ != end_ && *p_ == (object ? '}' : ']')) {
              ++p_;
              if (!(object ? h.end_object() : h.end_array())) return false;
              next = Next::AfterValue;
            } else {
              in_object.push_back(object);
              next = object ? Next::Key : Next::Value;
            }
            break;
          }
          if (!scalar(h)) return false;
          next = Next::AfterValue;
          break;
        }
        case Next::Key:
          if (p_ == end_ || *p_ != '"' || !string()) return false;
          if (!h.key(buf_)) return false;
          skip_space();
          if (p_ == end_ || *p_ != ':') return false;
          ++p_;
          next = Next::Value;
          break;
        case Next::AfterValue: {
          if (in_object.empty()) return p_ == end_;
          if (p_ == end_) return false;
          const bool object = in_object.back();
          if (*p_ == ',') {
            ++p_;
            next = object ? Next::Key : Next::Value;
          } else if (*p_ == (object ? '}' : ']')) {
            ++p_;
            in_object.pop_back();
            if (!(object ? h.end_object() : h.end_array())) return false;
          } else {
            return false;
          }
          break;
        }
      }
    }
  }

 private:
  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  template <class Handler>
  bool scalar(Handler& h) {
    switch (*p_) {
      case '"':
        return string() && h.string(buf_);
      case 't':
        return literal("true") && h.boolean(true);
      case 'f':
        return literal("false") && h.boolean(false);
      case 'n':
        return literal("null") && h.null();
      default:
        return number(h);
    }
  }

  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)? as the library reads it:
  // an integer that fits 64 bits by its sign, anything else a finite double.
  template <class Handler>
  bool number(Handler& h) {
    const char* start = p_;
    const auto digits = [this] {
      const char* from = p_;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      return p_ != from;
    };
    if (p_ != end_ && *p_ == '-') ++p_;
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      digits();
    }
    bool integral = true;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (!digits()) return false;
      integral = false;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digits()) return false;
      integral = false;
    }
    if (integral) {
      if (*start == '-') {
        std::int64_t v = 0;
        if (std::from_chars(start, p_, v).ec == std::errc{}) return h.number_integer(v);
      } else {
        std::uint64_t v = 0;
        if (std::from_chars(start, p_, v).ec == std::errc{}) return h.number_unsigned(v);
      }
    }
    double v = 0;
    // Out of range either way (an overflow the library refuses, or an
    // underflow it rounds): leave both to the library.
    if (std::from_chars(start, p_, v).ec != std::errc{} || !std::isfinite(v)) return false;
    std::string literal_text(start, p_);
    return h.number_float(v, literal_text);
  }

  // Reads the string that starts at the quotation mark under p_ into buf_.
  bool string() {
    ++p_;
    buf_.clear();
    for (;;) {
      const char* run = p_;
      p_ = run + skip_plain_json_words(std::string_view(run, static_cast<std::size_t>(end_ - run)), 0);
      while (p_ != end_ && is_plain_string_byte(static_cast<unsigned char>(*p_))) ++p_;
      buf_.append(run, p_);
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        if (!escape()) return false;
      } else if (c < 0x20) {
        return false;
      } else if (c >= 0x80) {
        const std::size_t n = utf8_sequence_length(std::string_view(p_, static_cast<std::size_t>(end_ - p_)), 0);
        if (n == 0) return false;
        buf_.append(p_, n);
        p_ += n;
      }
      // A plain byte here means the block stopped short of the end of a run;
      // the next round copies on from it.
    }
  }

  bool escape() {
    if (end_ - p_ < 2) return false;
    const char c = p_[1];
    p_ += 2;
    switch (c) {
      case '"': buf_.push_back('"'); return true;
      case '\\': buf_.push_back('\\'); return true;
      case '/': buf_.push_back('/'); return true;
      case 'b': buf_.push_back('\b'); return true;
      case 'f': buf_.push_back('\f'); return true;
      case 'n': buf_.push_back('\n'); return true;
      case 'r': buf_.push_back('\r'); return true;
      case 't': buf_.push_back('\t'); return true;
      case 'u': break;
      default: return false;
    }
    if (end_ - p_ < 4) return false;
    const int first = read_hex4(p_);
    if (first < 0) return false;
    p_ += 4;
    auto cp = static_cast<std::uint32_t>(first);
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') return false;
      const int second = read_hex4(p_ + 2);
      if (second < 0xDC00 || second > 0xDFFF) return false;
      p_ += 6;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(second) - 0xDC00);
    }
    append_code_point(buf_, cp);
    return true;
  }

  const char* p_;
  const char* end_;
  std::string buf_;  // the string or key being read
};

// Feeds `handler` the events of `text` when `text` is one JSON value that
// nlohmann's strict parser accepts and the handler takes every event; false
// otherwise, with the handler left part-fed (throw it away).
template <class Handler>
bool scan(std::string_view text, Handler& handler) {
  Scanner scanner(text);
  return scanner.run(handler);
}

}  // namespace qv::json_fast_scan
