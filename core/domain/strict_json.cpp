#include "core/domain/strict_json.h"

#include <fmt/format.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/domain/json_fast_scan.h"

namespace qv {
namespace detail_strict_json {

using nlohmann::json;

// Builds the tree as nlohmann's own DOM builder does, with the two refusals
// added. Returning false stops the parse at once. Given a slot, the elements
// of the array found there are built aside and handed out instead of kept.
class StrictBuilder : public nlohmann::json_sax<json> {
 public:
  explicit StrictBuilder(std::size_t max_depth) : max_depth_(max_depth) {}
  StrictBuilder(std::size_t max_depth, StrictJsonArraySlot slot, const std::function<void(json&&)>& each)
      : max_depth_(max_depth), slot_(slot), each_(&each) {}

  bool null() override { return put(json(nullptr)); }
  bool boolean(bool v) override { return put(json(v)); }
  bool number_integer(number_integer_t v) override { return put(json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(json(v)); }
  bool string(string_t& v) override { return put(json(std::move(v))); }
  bool binary(binary_t& v) override { return put(json::binary(std::move(v))); }

  bool start_object(std::size_t) override { return open(json::object()); }
  bool key(string_t& k) override {
    json& obj = *stack_.back();
    if (obj.contains(k)) return refuse(fmt::format("duplicate key {}", k));
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    const bool at_slot = each_ != nullptr && stack_.size() == 1 && is_slot(*stack_.back());
    if (!open(json::array())) return false;
    if (at_slot) streamed_ = stack_.back();
    return true;
  }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    if (error_.empty()) error_ = ex.what();
    return false;
  }

  json take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  bool refuse(std::string why) {
    error_ = std::move(why);
    return false;
  }
  // Places a finished value in its container (or at the root) and returns
  // where it now lives.
  json* place(json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    if (stack_.back() == streamed_) {
      if (!v.is_structured()) {
        (*each_)(std::move(v));
        return nullptr;
      }
      element_ = std::move(v);
      return &element_;
    }
    json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    json& slot = top[pending_key_];
    slot = std::move(v);
    return &slot;
  }
  bool put(json v) {
    place(std::move(v));
    return true;
  }
  bool open(json container) {
    if (stack_.size() >= max_depth_) return refuse(fmt::format("nesting deeper than {} levels", max_depth_));
    stack_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    if (stack_.back() == streamed_) {
      // Nothing may be taken for the slot's array once it is closed: a later
      // container could come to live at the same address.
      streamed_ = nullptr;
    }
    stack_.pop_back();
    if (!stack_.empty() && stack_.back() == streamed_) {
      (*each_)(std::move(element_));
      element_ = json();
    }
    return true;
  }
  // Whether the array about to open in `top` (the top-level container) sits
  // at the slot.
  bool is_slot(const json& top) const {
    if (top.is_object()) return pending_key_ == slot_.key;
    return top.size() == slot_.position;
  }

  std::size_t max_depth_;
  json root_;
  std::vector<json*> stack_;
  std::string pending_key_;
  std::string error_;
  StrictJsonArraySlot slot_;
  const std::function<void(json&&)>* each_ = nullptr;
  json* streamed_ = nullptr;  // the slot's array while it is open
  json element_;  // the element of the slot's array being built
};

std::expected<json, std::string> run_strict_parse(std::string_view text, StrictBuilder& builder) {
  bool ok = false;
  try {
    ok = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!ok) return std::unexpected(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  return builder.take();
}

}  // namespace detail_strict_json

std::expected<nlohmann::json, std::string> parse_strict_json(std::string_view text, std::size_t max_depth) {
  {
    detail_strict_json::StrictBuilder quick(max_depth);
    if (json_fast_scan::scan(text, quick)) return quick.take();
  }
  detail_strict_json::StrictBuilder builder(max_depth);
  return detail_strict_json::run_strict_parse(text, builder);
}

std::expected<nlohmann::json, std::string> parse_strict_json_each(std::string_view text, StrictJsonArraySlot slot,
                                                                  const std::function<void(nlohmann::json&&)>& each,
                                                                  std::size_t max_depth) {
  detail_strict_json::StrictBuilder builder(max_depth, slot, each);
  return detail_strict_json::run_strict_parse(text, builder);
}

}  // namespace qv
