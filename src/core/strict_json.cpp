/*
 * Parses JSON text into a DOM while refusing repeated keys and deep nesting, and reads exact
 * integers out of the result. The nlohmann SAX parser calls StrictBuilder once per token; a
 * handler that returns false ends the parse, and the builder remembers why. strict_json_parse then
 * turns that reason into an error or takes the finished root. The integer readers share one
 * template that checks the range in 128 bits.
 */
#include "core/strict_json.hpp"

#include <limits>
#include <string>
#include <vector>

namespace morva {
namespace {

using json = nlohmann::json;

enum class Refusal { None, Depth, Duplicate, Syntax };

// Builds the document like nlohmann's own DOM parser, but stops at a repeated
// key or at a nesting depth above the limit.
class StrictBuilder {
 public:
  explicit StrictBuilder(std::size_t max_depth) : max_depth_(max_depth) {}

  bool null() { return put(json(nullptr)); }
  bool boolean(bool v) { return put(json(v)); }
  bool number_integer(json::number_integer_t v) { return put(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return put(json(v)); }
  bool number_float(json::number_float_t v, const json::string_t&) { return put(json(v)); }
  bool string(json::string_t& v) { return put(json(std::move(v))); }
  bool binary(json::binary_t&) { return refuse(Refusal::Syntax, 0); }

  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  // Runs before the member's value arrives, with the enclosing object on top of the stack. For
  // {"a":1,"a":2} the second "a" is already in the object, so the parse stops there.
  bool key(json::string_t& k) {
    json& object = *stack_.back();
    if (object.contains(k)) return refuse(Refusal::Duplicate, 0);
    // Inserting null at once makes a later equal key visible to contains().
    pending_ = &object[k];
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    return refuse(Refusal::Syntax, position);
  }

  json take() { return std::move(root_); }
  Refusal refusal() const { return refusal_; }
  std::size_t position() const { return position_; }

 private:
  // Stores a value where the parse currently stands: as the root, at the end of the open array, or
  // in the slot that key() prepared. The returned address stays valid while a container is open,
  // because only the innermost container grows; an array's earlier elements may move, but by then
  // they are closed and no longer on the stack.
  json* place(json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    *pending_ = std::move(v);
    return pending_;
  }
  bool put(json&& v) {
    place(std::move(v));
    return true;
  }
  bool open(json&& container) {
    // The stack holds the containers already open, so a limit of 2 accepts [[1]] and refuses the
    // third bracket of [[[1]]]. Scalars do not count towards the depth.
    if (stack_.size() >= max_depth_) return refuse(Refusal::Depth, 0);
    stack_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    // Drops only the pointer; the container itself already sits in its parent. An enclosing object
    // gets a new pending_ from key() before its next value.
    stack_.pop_back();
    return true;
  }
  bool refuse(Refusal r, std::size_t position) {
    // The first reason is kept, so a later report cannot replace it.
    if (refusal_ == Refusal::None) {
      refusal_ = r;
      position_ = position;
    }
    return false;
  }

  std::size_t max_depth_;
  json root_;
  std::vector<json*> stack_;
  json* pending_ = nullptr;
  Refusal refusal_ = Refusal::None;
  std::size_t position_ = 0;
};

std::unexpected<Error> not_integer(std::string_view name) {
  return fail(ErrorKind::InvalidData, std::string(name) + " must be an integer");
}
std::unexpected<Error> out_of_range(std::string_view name) {
  return fail(ErrorKind::InvalidData, std::string(name) + " is out of range");
}

// The value as a signed 128-bit integer, or nothing when it is not an exact
// JSON integer.
std::optional<__int128> exact_integer(const json& value) {
  // nlohmann stores non-negative integers as unsigned and negative ones as signed. 1.0 and 1e3 are
  // stored as floats, and so are integers too large for 64 bits, which are therefore reported as
  // not being integers.
  switch (value.type()) {
    case json::value_t::number_unsigned:
      return static_cast<__int128>(value.get<json::number_unsigned_t>());
    case json::value_t::number_integer:
      return static_cast<__int128>(value.get<json::number_integer_t>());
    default:
      return std::nullopt;
  }
}

template <typename T>
Result<T> read_integer(const json& value, std::string_view name) {
  auto v = exact_integer(value);
  if (!v) return not_integer(name);
  // Comparing in 128 bits avoids sign conversion: -1 read as std::uint64_t stays below 0 and is
  // refused instead of wrapping to a huge value.
  if (*v < static_cast<__int128>(std::numeric_limits<T>::min()) ||
      *v > static_cast<__int128>(std::numeric_limits<T>::max()))
    return out_of_range(name);
  return static_cast<T>(*v);
}

}  // namespace

Result<json> strict_json_parse(std::string_view text, const StrictJsonLimits& limits) {
  if (text.size() > limits.max_bytes)
    return fail(ErrorKind::InvalidData, "JSON text exceeds the size limit");
  try {
    StrictBuilder builder(limits.max_depth);
    bool ok = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json,
                              /*strict=*/true, /*ignore_comments=*/false);
    // The refusal is looked at before the root is taken, since a stopped parse leaves a partly
    // built document behind.
    switch (builder.refusal()) {
      case Refusal::Depth:
        return fail(ErrorKind::InvalidData, "JSON nesting exceeds the depth limit");
      case Refusal::Duplicate:
        return fail(ErrorKind::InvalidData, "JSON object has a duplicate key");
      case Refusal::Syntax:
        return fail(ErrorKind::InvalidData,
                    "JSON syntax error at byte " + std::to_string(builder.position()));
      case Refusal::None:
        break;
    }
    if (!ok) return fail(ErrorKind::InvalidData, "JSON syntax error at byte 0");
    return builder.take();
  } catch (const std::bad_alloc&) {
    return fail(ErrorKind::Other, "out of memory while reading JSON");
  } catch (const std::exception& e) {
    return fail(ErrorKind::InvalidData, std::string("JSON could not be read: ") + e.what());
  }
}

Result<std::uint64_t> json_u64(const json& value, std::string_view name) {
  return read_integer<std::uint64_t>(value, name);
}
Result<std::int64_t> json_i64(const json& value, std::string_view name) {
  return read_integer<std::int64_t>(value, name);
}
Result<std::uint32_t> json_u32(const json& value, std::string_view name) {
  return read_integer<std::uint32_t>(value, name);
}

Status json_reject_unknown_members(const json& object, std::string_view name,
                                   std::initializer_list<std::string_view> allowed) {
  if (!object.is_object())
    return fail(ErrorKind::InvalidData, std::string(name) + " must be a JSON object");
  // Only unexpected members are refused; an allowed member that is absent passes, so callers check
  // for required ones themselves.
  for (auto it = object.begin(); it != object.end(); ++it) {
    bool known = false;
    for (std::string_view a : allowed) known = known || it.key() == a;
    if (!known)
      return fail(ErrorKind::InvalidData,
                  std::string(name) + " has an unknown member");
  }
  return {};
}

}  // namespace morva
