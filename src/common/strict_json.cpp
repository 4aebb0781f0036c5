#include "common/strict_json.h"

#include <vector>

#include <fmt/format.h>

namespace ky {
namespace {

// Builds the DOM like nlohmann's own parser, but refuses a repeated key.
class StrictSax : public nlohmann::json_sax<Json> {
 public:
  explicit StrictSax(Json& root) : root_(root) {}

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool value) override { return put(Json(value)); }
  bool number_integer(number_integer_t value) override { return put(Json(value)); }
  bool number_unsigned(number_unsigned_t value) override { return put(Json(value)); }
  bool number_float(number_float_t value, const string_t&) override { return put(Json(value)); }
  bool string(string_t& value) override { return put(Json(std::move(value))); }
  bool binary(binary_t& value) override { return put(Json::binary(std::move(value))); }

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& name) override {
    if (stack_.back()->contains(name)) {
      error_ = fmt::format("duplicate field `{}`", name);
      return false;
    }
    key_ = std::move(name);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error_ = ex.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  Json* place(Json&& value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    Json& slot = parent[key_];
    slot = std::move(value);
    return &slot;
  }
  bool put(Json&& value) {
    place(std::move(value));
    return true;
  }
  bool open(Json&& container) {
    stack_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  Json& root_;
  std::vector<Json*> stack_;
  std::string key_;
  std::string error_;
};

std::string_view type_name(const Json& value) {
  if (value.is_string()) return "string";
  if (value.is_boolean()) return "boolean";
  if (value.is_null()) return "null";
  if (value.is_array()) return "array";
  if (value.is_object()) return "object";
  if (value.is_number_float()) return "floating-point number";
  if (value.is_number_unsigned()) return "unsigned integer";
  return "integer";
}

}  // namespace

Outcome<Json> parse_strict_json_object(std::string_view text) {
  Json root;
  StrictSax sax(root);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
  } catch (const std::exception& ex) {
    return fail(ex.what());
  }
  if (!ok) return fail(sax.error().empty() ? std::string("invalid JSON") : sax.error());
  if (!root.is_object()) return fail(fmt::format("invalid type: {}, expected an object", type_name(root)));
  return root;
}

Outcome<const Json*> required_field(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end()) return fail(fmt::format("missing field `{}`", key));
  return &*it;
}

Outcome<std::string> required_string(const Json& object, std::string_view key) {
  auto field = required_field(object, key);
  if (!field) return fail(field.error());
  if (!(*field)->is_string()) {
    return fail(fmt::format("invalid type for `{}`: {}, expected a string", key, type_name(**field)));
  }
  return (*field)->get<std::string>();
}

Outcome<std::uint64_t> required_unsigned(const Json& object, std::string_view key, std::uint64_t max) {
  auto field = required_field(object, key);
  if (!field) return fail(field.error());
  const Json& value = **field;
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number <= max) return number;
    return fail(fmt::format("invalid value for `{}`: {}, expected an integer from 0 to {}", key, number, max));
  }
  if (value.is_number_integer()) {
    return fail(fmt::format("invalid value for `{}`: {}, expected an integer from 0 to {}", key,
                            value.get<std::int64_t>(), max));
  }
  return fail(fmt::format("invalid type for `{}`: {}, expected an integer from 0 to {}", key, type_name(value), max));
}

}  // namespace ky
