// Small JSON text writers for the journal lines. They write into any sink with
// append(std::string_view) and push(char): a std::string for ordinary writes, or
// FixedBuf, which never allocates and so can be used while the process is
// crashing (from a signal handler). Invalid UTF-8 becomes U+FFFD so that every
// line stays readable JSON.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "core/domain/json_string.h"

namespace qv::obs::detail {

// A caller-owned byte array filled from the front. Writes past the end are cut
// and remembered in overflow().
class FixedBuf {
 public:
  FixedBuf(char* data, std::size_t cap) : data_(data), cap_(cap) {}
  void append(std::string_view s) {
    std::size_t n = s.size() <= cap_ - len_ ? s.size() : cap_ - len_;
    if (n != s.size()) overflow_ = true;
    if (n != 0) std::memcpy(data_ + len_, s.data(), n);
    len_ += n;
  }
  void push(char c) {
    if (len_ == cap_) {
      overflow_ = true;
      return;
    }
    data_[len_++] = c;
  }
  std::size_t size() const { return len_; }
  void truncate(std::size_t n) {
    if (n < len_) len_ = n;
    overflow_ = false;
  }
  bool overflow() const { return overflow_; }
  std::string_view view() const { return {data_, len_}; }

 private:
  char* data_;
  std::size_t cap_;
  std::size_t len_ = 0;
  bool overflow_ = false;
};

class StringSink {
 public:
  explicit StringSink(std::string& s) : s_(s) {}
  void append(std::string_view v) { s_.append(v); }
  void push(char c) { s_.push_back(c); }
  std::size_t size() const { return s_.size(); }
  void truncate(std::size_t n) {
    if (n < s_.size()) s_.resize(n);
  }
  bool overflow() const { return false; }

 private:
  std::string& s_;
};

template <class Sink>
void append_uint(Sink& out, std::uint64_t v) {
  char buf[20];
  std::size_t i = sizeof buf;
  do {
    buf[--i] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  out.append(std::string_view(buf + i, sizeof buf - i));
}

template <class Sink>
void append_int(Sink& out, std::int64_t v) {
  if (v < 0) {
    out.push('-');
    append_uint(out, static_cast<std::uint64_t>(-(v + 1)) + 1);
  } else {
    append_uint(out, static_cast<std::uint64_t>(v));
  }
}

// Appends `text` as a quoted JSON string; ill-formed UTF-8 becomes U+FFFD.
template <class Sink>
void append_json_string(Sink& out, std::string_view text) {
  out.push('"');
  append_json_escaped(out, text);
  out.push('"');
}

}  // namespace qv::obs::detail
