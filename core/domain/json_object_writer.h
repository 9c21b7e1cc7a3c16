// A small writer for compact JSON, built member by member straight into a text
// buffer (event payloads such as {"sessionId":..,"error":{..}}, command
// answers). Members come out in the order written, with no blanks. Strings are
// escaped the way nlohmann::json::dump escapes them, and ill-formed UTF-8 is
// replaced by U+FFFD, so the output is always valid JSON text.
//
//   std::string out;
//   JsonObjectWriter w(out);            // out: {
//   w.string_member("sessionId", id);   // out: {"sessionId":"..."
//   w.open_object_member("error");      // ...,"error":{
//   ...
//   w.close_object();                   // closes "error"
//   w.close_object();                   // closes the outer object
//
// Arrays nest the same way: open_array_member (or JsonObjectWriter::array for
// a top-level array), then the *_element operations, then close_array.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/error.h"

namespace qv {

// Appends `s` as a quoted, escaped JSON string.
void append_json_string(std::string& out, std::string_view s);

// Appends a member name and its colon, after a comma unless `first`: for
// fixed-order writers that add values of their own kinds by hand.
void append_json_key(std::string& out, std::string_view key, bool first = false);

// Not thread-safe; `out` must outlive the writer. Every operation fails with
// Internal "json object writer: object already closed" once the outermost
// container has been closed, with "json object writer: not inside an object"
// for a member written inside an array (or "... not inside an array" for an
// element inside an object), and then writes nothing. The first failure is
// also kept (status()), so a long writer can check once at the end.
class JsonObjectWriter {
 public:
  // Appends "{" to `out`.
  explicit JsonObjectWriter(std::string& out);
  // A writer whose outermost container is an array: appends "[" to `out`.
  static JsonObjectWriter array(std::string& out);

  Status string_member(std::string_view name, std::string_view value);
  // The string, or null when absent.
  Status opt_string_member(std::string_view name, const std::optional<std::string>& value);
  Status null_member(std::string_view name);
  Status bool_member(std::string_view name, bool value);
  Status u64_member(std::string_view name, std::uint64_t value);
  Status i64_member(std::string_view name, std::int64_t value);
  // `json` must be one complete JSON value (written by another writer); it is
  // copied unchecked.
  Status raw_member(std::string_view name, std::string_view json);
  // Opens a nested object as the value of `name`; later members go into it until
  // the matching close_object.
  Status open_object_member(std::string_view name);
  Status open_array_member(std::string_view name);

  Status string_element(std::string_view value);
  Status u64_element(std::uint64_t value);
  Status raw_element(std::string_view json);
  Status open_object_element();
  Status open_array_element();

  // Closes the innermost open object (or array).
  Status close_object();
  Status close_array();

  // True once the outermost container is closed.
  bool closed() const { return frames_.empty(); }
  // The first failure met so far, or success.
  Status status() const;

 private:
  struct Frame {
    bool first = true;
    bool array = false;
  };
  JsonObjectWriter(std::string& out, bool array);

  Status begin_member(std::string_view name);
  Status begin_element();
  Status close(bool array);
  Status failed(QvError e);

  std::string& out_;
  std::vector<Frame> frames_;  // innermost last
  std::optional<QvError> error_;
};

}  // namespace qv
