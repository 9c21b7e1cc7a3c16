#include <exception>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/domain/json_fast_scan.h"
#include "core/wires/control/json_tree_internal.h"

namespace qv::wires {
namespace {

// Builds the tree from the parser's events. The stack holds the open
// containers; a child is only added to the innermost one, so the addresses of
// the outer ones stay valid while they are open.
class TreeBuilder {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  bool null() { return add_scalar(JsonNode{}); }
  bool boolean(bool v) {
    JsonNode n;
    n.type = JsonNode::Type::Bool;
    n.boolean = v;
    return add_scalar(std::move(n));
  }
  bool number_integer(number_integer_t v) {
    JsonNode n;
    if (v < 0) {
      n.type = JsonNode::Type::Int;
      n.int_value = v;
    } else {
      n.type = JsonNode::Type::Uint;
      n.uint_value = static_cast<std::uint64_t>(v);
    }
    return add_scalar(std::move(n));
  }
  bool number_unsigned(number_unsigned_t v) {
    JsonNode n;
    n.type = JsonNode::Type::Uint;
    n.uint_value = v;
    return add_scalar(std::move(n));
  }
  bool number_float(number_float_t, const string_t& literal) {
    JsonNode n;
    n.type = JsonNode::Type::Float;
    n.text = literal;
    return add_scalar(std::move(n));
  }
  bool string(string_t& v) {
    JsonNode n;
    n.type = JsonNode::Type::String;
    n.text = std::move(v);
    return add_scalar(std::move(n));
  }
  bool binary(binary_t&) { return fail("unexpected binary value"); }

  bool start_object(std::size_t) { return open(JsonNode::Type::Object); }
  bool key(string_t& k) {
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(JsonNode::Type::Array); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::json::exception& ex) {
    if (done_) return fail("trailing characters at column " + std::to_string(position));
    std::string what = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " prefix.
    if (auto cut = what.find("] "); what.starts_with("[json.exception.") && cut != std::string::npos) {
      what.erase(0, cut + 2);
    }
    // Drop the echo of the offending input ("; last read: '...'"): it can be
    // long, and it is raw outside bytes that need not be valid UTF-8.
    if (auto echo = what.find("; last read: "); echo != std::string::npos) what.erase(echo);
    return fail(std::move(what));
  }

  std::optional<std::string>& error() { return error_; }
  JsonNode& root() { return root_; }

 private:
  // Places `n` where the parser is: as the root, an array item or the value of
  // the pending key. Returns the placed node.
  JsonNode* place(JsonNode&& n) {
    if (stack_.empty()) {
      root_ = std::move(n);
      return &root_;
    }
    JsonNode* parent = stack_.back();
    if (parent->type == JsonNode::Type::Array) {
      parent->items.push_back(std::move(n));
      return &parent->items.back();
    }
    parent->members.push_back(JsonMember{std::move(pending_key_), std::move(n)});
    pending_key_.clear();
    return &parent->members.back().value;
  }
  bool add_scalar(JsonNode&& n) {
    place(std::move(n));
    if (stack_.empty()) done_ = true;
    return true;
  }
  bool open(JsonNode::Type t) {
    if (stack_.size() >= kMaxJsonDepth) return fail("recursion limit exceeded");
    JsonNode n;
    n.type = t;
    stack_.push_back(place(std::move(n)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    if (stack_.empty()) done_ = true;
    return true;
  }
  bool fail(std::string why) {
    if (!error_) error_ = std::move(why);
    return false;
  }

  JsonNode root_;
  std::vector<JsonNode*> stack_;
  std::string pending_key_;
  bool done_ = false;
  std::optional<std::string> error_;
};

}  // namespace

std::expected<JsonNode, std::string> read_json_tree(std::string_view text) {
  // A byte-order mark is not JSON, although the parser would skip one.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(std::string("unexpected byte-order mark at column 1"));
  {
    TreeBuilder quick;
    if (json_fast_scan::scan(text, quick)) return std::move(quick.root());
  }
  TreeBuilder builder;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                                   /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!ok || builder.error()) {
    return std::unexpected(builder.error() ? std::move(*builder.error()) : std::string("invalid JSON"));
  }
  return std::move(builder.root());
}

}  // namespace qv::wires
