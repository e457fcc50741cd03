#include "core/json.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include "core/read_file.hpp"

namespace tavrin::json {

const Value* Value::find(std::string_view key) const {
  const Object* o = object();
  if (o == nullptr) return nullptr;
  auto it = o->find(key);
  return it == o->end() ? nullptr : &it->second;
}

Value* Value::find(std::string_view key) {
  Object* o = object();
  if (o == nullptr) return nullptr;
  auto it = o->find(key);
  return it == o->end() ? nullptr : &it->second;
}

namespace {

using boost::json::error_code;
using sv = boost::json::string_view;

// Builds our value tree from the parser's events. Containers under construction live on a stack;
// each finished value is attached to the container below it (or becomes the result).
class Builder {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  explicit Builder(DuplicateKeys duplicates) : duplicates_(duplicates) {}

  Value result;
  bool duplicateKey = false;  // set when a refused repeated key stopped the parser

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_array_begin(error_code&) {
    stack_.push_back(Frame{Value(Array{}), {}});
    return true;
  }
  bool on_array_end(std::size_t, error_code& ec) { return finishContainer(ec); }
  bool on_object_begin(error_code&) {
    stack_.push_back(Frame{Value(Object{}), {}});
    return true;
  }
  bool on_object_end(std::size_t, error_code& ec) { return finishContainer(ec); }
  bool on_string_part(sv s, std::size_t, error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_string(sv s, std::size_t, error_code& ec) {
    part_.append(s.data(), s.size());
    Value text(std::move(part_));
    part_.clear();
    return attach(std::move(text), ec);
  }
  bool on_key_part(sv s, std::size_t, error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_key(sv s, std::size_t, error_code&) {
    part_.append(s.data(), s.size());
    stack_.back().key = std::move(part_);
    part_.clear();
    return true;
  }
  bool on_number_part(sv s, error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t, sv s, error_code& ec) { return number(s, ec); }
  bool on_uint64(std::uint64_t, sv s, error_code& ec) { return number(s, ec); }
  bool on_double(double, sv s, error_code& ec) { return number(s, ec); }
  bool on_bool(bool b, error_code& ec) { return attach(Value(b), ec); }
  bool on_null(error_code& ec) { return attach(Value(nullptr), ec); }
  bool on_comment_part(sv, error_code&) { return true; }
  bool on_comment(sv, error_code&) { return true; }

 private:
  struct Frame {
    Value container;
    std::string key;
  };

  bool number(sv s, error_code& ec) {
    part_.append(s.data(), s.size());
    Value n(Number{std::move(part_)});
    part_.clear();
    return attach(std::move(n), ec);
  }

  bool finishContainer(error_code& ec) {
    Value done = std::move(stack_.back().container);
    stack_.pop_back();
    return attach(std::move(done), ec);
  }

  bool attach(Value v, error_code& ec) {
    if (stack_.empty()) {
      result = std::move(v);
      return true;
    }
    Frame& top = stack_.back();
    if (Array* a = top.container.array()) {
      a->push_back(std::move(v));
      return true;
    }
    Object& object = *top.container.object();
    if (duplicates_ == DuplicateKeys::refuse && object.contains(top.key)) {
      duplicateKey = true;
      ec = boost::json::error::syntax;  // the parser needs some error to stop on; the flag says which
      return false;
    }
    // Otherwise a repeated key keeps its last value.
    object.insert_or_assign(std::move(top.key), std::move(v));
    top.key.clear();
    return true;
  }

  DuplicateKeys duplicates_;
  std::vector<Frame> stack_;
  std::string part_;
};

}  // namespace
}  // namespace tavrin::json

namespace tavrin {

Result<json::Value> decodeJSON(std::string_view bytes, DuplicateKeys duplicates) {
  boost::json::parse_options options;
  options.max_depth = 256;
  boost::json::basic_parser<json::Builder> parser(options, duplicates);
  boost::json::error_code ec;
  std::size_t used = parser.write_some(false, bytes.data(), bytes.size(), ec);
  if (parser.handler().duplicateKey) return failPlain("duplicate key in JSON object");
  if (ec) return failPlain(ec.message());
  if (used != bytes.size()) return failPlain("trailing data after JSON value");
  return std::move(parser.handler().result);
}

Result<json::Value> readJSON(const std::string& path) {
  auto refuse = [] {
    return failConfig("invalidFile", "配置文件损坏或不可读，原文件已保留。", 409);
  };
  auto bytes = readFileBytes(path);
  if (!bytes) return refuse();
  auto value = decodeJSON(*bytes);
  if (!value) return refuse();
  return value;
}

Result<json::Object> readObj(const std::string& path) {
  auto value = readJSON(path);
  if (!value) return fail(value.error());
  if (json::Object* o = value->object()) return std::move(*o);
  return failConfig("invalidFile", "配置文件损坏或不可读，原文件已保留。", 409);
}

json::Value clone(const json::Value& value) {
  // Copied node by node: writing and reading back would meet the reader's depth limit, which a
  // value wrapped around a request body may pass.
  if (const std::int64_t* i = value.integer()) return json::Number{std::to_string(*i)};
  if (const json::Array* a = value.array()) {
    json::Array copy;
    copy.reserve(a->size());
    for (const json::Value& item : *a) copy.push_back(clone(item));
    return copy;
  }
  if (const json::Object* o = value.object()) {
    json::Object copy;
    for (const auto& [key, item] : *o) copy.emplace_hint(copy.end(), key, clone(item));
    return copy;
  }
  return value;
}

}  // namespace tavrin
