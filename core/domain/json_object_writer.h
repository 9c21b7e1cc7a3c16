// A small writer for compact JSON objects, built member by member straight into a
// text buffer (event payloads such as {"sessionId":..,"error":{..}}). Members come
// out in the order written, with no blanks. Strings are escaped the way
// nlohmann::json::dump escapes them, and ill-formed UTF-8 is replaced by U+FFFD,
// so the output is always valid JSON text.
//
//   std::string out;
//   JsonObjectWriter w(out);            // out: {
//   w.string_member("sessionId", id);   // out: {"sessionId":"..."
//   w.open_object_member("error");      // ...,"error":{
//   ...
//   w.close_object();                   // closes "error"
//   w.close_object();                   // closes the outer object
#pragma once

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

// Not thread-safe; `out` must outlive the writer. Every member operation fails with
// Internal "json object writer: object already closed" once the outermost object
// has been closed, and then writes nothing.
class JsonObjectWriter {
 public:
  // Appends "{" to `out`.
  explicit JsonObjectWriter(std::string& out);

  Status string_member(std::string_view name, std::string_view value);
  Status null_member(std::string_view name);
  // Opens a nested object as the value of `name`; later members go into it until
  // the matching close_object.
  Status open_object_member(std::string_view name);
  // Closes the innermost open object.
  Status close_object();

  // True once the outermost object is closed.
  bool closed() const { return first_.empty(); }

 private:
  Status begin_member(std::string_view name);

  std::string& out_;
  std::vector<bool> first_;  // per open object, innermost last: no member written yet
};

}  // namespace qv
