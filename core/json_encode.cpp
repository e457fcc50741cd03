#include "core/json.hpp"
#include "core/utf8.hpp"

namespace tavrin {
namespace {

// JSON's number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool validNumberText(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

void writeString(std::string& out, std::string_view s, bool escapeHTML) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20 || (escapeHTML && (c == '<' || c == '>' || c == '&'))) {
            out += "\\u00";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    std::size_t n = utf8::decode(s, i).length;
    if (n == 0) {  // invalid UTF-8 becomes the replacement character
      out += "\\ufffd";
      ++i;
      continue;
    }
    std::string_view seq = s.substr(i, n);
    if (seq == "\xE2\x80\xA8") {
      out += "\\u2028";  // line and paragraph separators break JavaScript string literals
    } else if (seq == "\xE2\x80\xA9") {
      out += "\\u2029";
    } else {
      out.append(seq);
    }
    i += n;
  }
  out.push_back('"');
}

class Writer {
 public:
  Writer(bool indent, bool escapeHTML) : indent_(indent), escapeHTML_(escapeHTML) {}

  Result<void> write(const json::Value& v, int depth) {
    if (v.isNull()) {
      out += "null";
    } else if (const bool* b = v.boolean()) {
      out += *b ? "true" : "false";
    } else if (const std::int64_t* i = v.integer()) {
      out += std::to_string(*i);
    } else if (const json::Number* n = v.number()) {
      if (!validNumberText(n->text)) return failPlain("json: invalid number literal \"" + n->text + "\"");
      out += n->text;
    } else if (const std::string* s = v.string()) {
      writeString(out, *s, escapeHTML_);
    } else if (const json::Array* a = v.array()) {
      if (a->empty()) {
        out += "[]";
        return {};
      }
      out.push_back('[');
      bool first = true;
      for (const json::Value& item : *a) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        if (auto r = write(item, depth + 1); !r) return r;
      }
      newline(depth);
      out.push_back(']');
    } else if (const json::Object* o = v.object()) {
      if (o->empty()) {
        out += "{}";
        return {};
      }
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : *o) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        writeString(out, key, escapeHTML_);
        out += indent_ ? ": " : ":";
        if (auto r = write(item, depth + 1); !r) return r;
      }
      newline(depth);
      out.push_back('}');
    }
    return {};
  }

  std::string out;

 private:
  void newline(int depth) {
    if (!indent_) return;
    out.push_back('\n');
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
  }

  bool indent_;
  bool escapeHTML_;
};

}  // namespace

Result<std::string> encodeJSON(const json::Value& value) {
  Writer w(true, false);
  if (auto r = w.write(value, 0); !r) return fail(r.error());
  w.out.push_back('\n');
  return std::move(w.out);
}

Result<std::string> encodeCompact(const json::Value& value, bool escapeHTML) {
  Writer w(false, escapeHTML);
  if (auto r = w.write(value, 0); !r) return fail(r.error());
  return std::move(w.out);
}

std::string jsonText(const json::Value& value) {
  auto text = encodeCompact(value, false);
  return text ? *text : "";
}

bool sameJSON(const json::Value& a, const json::Value& b) {
  auto left = encodeCompact(a, false);
  auto right = encodeCompact(b, false);
  return left && right && *left == *right;
}

}  // namespace tavrin
