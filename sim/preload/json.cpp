/*
 * Builds, searches, writes and parses JSON values, and converts bytes to and from hex text.
 * Parsing runs from parse_json() through a Reader, whose value() picks a method by the next
 * character; array() and object() call value() again for what they contain and store the results
 * with push() and set(). The Reader's methods share one position in the text, and a false result
 * passes straight up with the error text already set. Writing goes the other way: dump_to()
 * recurses through the value and appends to a single string, using the append_json helpers for
 * strings and numbers.
 */
#include "sim/preload/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace kavra::sim {

Json Json::boolean(bool b) {
  Json j;
  j.type_ = Type::Bool;
  j.bool_ = b;
  return j;
}

Json Json::number(double n) {
  Json j;
  j.type_ = Type::Number;
  j.number_ = n;
  return j;
}

Json Json::string(std::string s) {
  Json j;
  j.type_ = Type::String;
  j.string_ = std::move(s);
  return j;
}

Json Json::array() {
  Json j;
  j.type_ = Type::Array;
  return j;
}

Json Json::object() {
  Json j;
  j.type_ = Type::Object;
  return j;
}

// A linear search in insertion order. set() never stores a key twice, so the first match is the
// only one. The pointer refers into members_, so a later set() that adds a member can invalidate
// it.
const Json* Json::find(std::string_view key) const {
  if (type_ != Type::Object) return nullptr;
  for (const Member& m : members_) {
    if (m.first == key) return &m.second;
  }
  return nullptr;
}

// Leaves type_ alone, so the value must already be an array: dump_to() writes items_ for that type
// only. The returned reference lasts until a later push() reallocates items_.
Json& Json::push(Json value) {
  items_.push_back(std::move(value));
  return items_.back();
}

Json& Json::set(std::string key, Json value) {
  for (Member& m : members_) {
    if (m.first == key) {
      // The member keeps its original place, so setting a, b and then a again still writes a
      // first.
      m.second = std::move(value);
      return m.second;
    }
  }
  members_.emplace_back(std::move(key), std::move(value));
  return members_.back().second;
}

std::string Json::dump() const {
  std::string out;
  dump_to(out);
  return out;
}

void Json::dump_to(std::string& out) const {
  switch (type_) {
    case Type::Null:
      out += "null";
      break;
    case Type::Bool:
      out += bool_ ? "true" : "false";
      break;
    // Goes through the double formatter, which prints whole values without a fraction: 3.0 becomes
    // 3.
    case Type::Number:
      append_json_number(out, number_);
      break;
    case Type::String:
      append_json_string(out, string_);
      break;
    case Type::Array: {
      out += '[';
      bool first = true;
      for (const Json& item : items_) {
        if (!first) out += ',';
        first = false;
        item.dump_to(out);
      }
      out += ']';
      break;
    }
    case Type::Object: {
      out += '{';
      bool first = true;
      for (const Member& m : members_) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, m.first);
        out += ':';
        m.second.dump_to(out);
      }
      out += '}';
      break;
    }
  }
}

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char c : s) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the test for control
    // characters below; as unsigned they are copied through unchanged, which keeps UTF-8 text
    // intact.
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out += kHex[u >> 4];
          out += kHex[u & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

void append_json_number(std::string& out, double n) {
  // JSON has no notation for infinity or NaN.
  if (!std::isfinite(n)) {
    out += "null";
    return;
  }
  // The bound is 2^53. It also keeps the cast to int64_t in range, which a larger double such as
  // 1e300 would not be.
  if (n == std::floor(n) && std::fabs(n) < 9007199254740992.0) {
    append_json_int(out, static_cast<std::int64_t>(n));
    return;
  }
  char buf[32];
  // 17 significant digits are enough to read the same double back, at the price of longer text:
  // 0.1 is written as 0.10000000000000001. The longest result, with sign, point and a three-digit
  // exponent, is 24 characters and fits the buffer.
  int len = std::snprintf(buf, sizeof buf, "%.17g", n);
  out.append(buf, static_cast<std::size_t>(len));
}

void append_json_uint(std::string& out, std::uint64_t n) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, res.ptr);
}

void append_json_int(std::string& out, std::int64_t n) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, res.ptr);
}

void append_hex(std::string& out, const std::uint8_t* bytes, std::size_t len) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < len; ++i) {
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xF];
  }
}

namespace {

// Returns -1 for a character that is no hex digit; callers must test for it before combining
// digits.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Recursive-descent reader. Depth is bounded so that hostile input cannot
// exhaust the stack.
class Reader {
 public:
  // Keeps a view and a reference, so the text and the error string must outlive the reader.
  Reader(std::string_view text, std::string& error) : text_(text), error_(error) {}

  // The outermost value has depth 0. Only white space may follow it, so "1 2" is refused, although
  // out already holds 1 by then.
  bool document(Json& out) {
    skip_space();
    if (!value(out, 0)) return false;
    skip_space();
    if (pos_ != text_.size()) return fail("unexpected text after the JSON value");
    return true;
  }

 private:
  static constexpr int kMaxDepth = 64;

  // Returns false so that callers can fail and return in one statement. The offset is the current
  // position, so a method that has already consumed the offending character reports the offset
  // just after it.
  bool fail(const char* what) {
    error_ = std::string(what) + " at offset " + std::to_string(pos_);
    return false;
  }

  void skip_space() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }

  bool literal(std::string_view word) {
    // substr() shortens the view near the end of the text, so a cut-off word such as "tru"
    // compares unequal without a separate bounds check.
    if (text_.substr(pos_, word.size()) != word) return fail("invalid literal");
    pos_ += word.size();
    return true;
  }

  bool value(Json& out, int depth) {
    // Tested before descending, so a value at depth 64 is read and one at depth 65 is refused, be
    // it a container or a scalar.
    if (depth > kMaxDepth) return fail("nesting too deep");
    if (pos_ >= text_.size()) return fail("unexpected end of input");
    char c = text_[pos_];
    if (c == '{') return object(out, depth);
    if (c == '[') return array(out, depth);
    if (c == '"') {
      std::string s;
      if (!string(s)) return false;
      out = Json::string(std::move(s));
      return true;
    }
    if (c == 't') {
      // Set before the word is checked, so out is meaningful only when literal() returns true.
      out = Json::boolean(true);
      return literal("true");
    }
    if (c == 'f') {
      out = Json::boolean(false);
      return literal("false");
    }
    if (c == 'n') {
      out = Json();
      return literal("null");
    }
    return number(out);
  }

  bool number(Json& out) {
    std::size_t start = pos_;
    if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
    std::size_t digits = pos_;
    // Gathers number characters without regard to their order and leaves the syntax to strtod. For
    // "1-2" the token is all three characters, strtod stops after the 1, and the end check below
    // rejects it.
    while (pos_ < text_.size() &&
           ((text_[pos_] >= '0' && text_[pos_] <= '9') || text_[pos_] == '.' ||
            text_[pos_] == 'e' || text_[pos_] == 'E' || text_[pos_] == '+' || text_[pos_] == '-')) {
      ++pos_;
    }
    if (pos_ == digits) return fail("unexpected character");
    // strtod needs a terminating null, which a view into the text does not provide.
    std::string token(text_.substr(start, pos_ - start));
    char* end = nullptr;
    double n = std::strtod(token.c_str(), &end);
    if (end != token.c_str() + token.size()) {
      // Goes back so that the error names the start of the number.
      pos_ = start;
      return fail("invalid number");
    }
    out = Json::number(n);
    return true;
  }

  bool hex4(unsigned& code) {
    if (pos_ + 4 > text_.size()) return fail("short \\u escape");
    code = 0;
    for (int i = 0; i < 4; ++i) {
      int d = hex_digit(text_[pos_++]);
      if (d < 0) return fail("invalid \\u escape");
      code = code * 16 + static_cast<unsigned>(d);
    }
    return true;
  }

  // Writes 1 to 4 bytes by the size of the code point: the lead byte carries the length and the
  // top bits, each following byte 6 more bits. For example, 0xE9 becomes C3 A9 and 0x20AC becomes
  // E2 82 AC.
  static void append_utf8(std::string& s, unsigned code) {
    if (code < 0x80) {
      s += static_cast<char>(code);
    } else if (code < 0x800) {
      s += static_cast<char>(0xC0 | (code >> 6));
      s += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      s += static_cast<char>(0xE0 | (code >> 12));
      s += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      s += static_cast<char>(0xF0 | (code >> 18));
      s += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      s += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  // The caller has seen the opening quote. Characters are appended to s, so it must come in empty.
  bool string(std::string& s) {
    ++pos_;  // opening quote
    while (true) {
      if (pos_ >= text_.size()) return fail("unterminated string");
      char c = text_[pos_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return fail("control character in string");
      if (c != '\\') {
        s += c;
        continue;
      }
      if (pos_ >= text_.size()) return fail("unterminated string");
      char e = text_[pos_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          s += e;
          break;
        case 'b':
          s += '\b';
          break;
        case 'f':
          s += '\f';
          break;
        case 'n':
          s += '\n';
          break;
        case 'r':
          s += '\r';
          break;
        case 't':
          s += '\t';
          break;
        case 'u': {
          unsigned code = 0;
          if (!hex4(code)) return false;
          if (code >= 0xD800 && code < 0xDC00 && text_.substr(pos_, 2) == "\\u") {
            pos_ += 2;
            unsigned low = 0;
            if (!hex4(low)) return false;
            if (low >= 0xDC00 && low < 0xE000) {
              // Each half of a surrogate pair carries 10 bits. For D83D DE00: 0x3D << 10 is
              // 0xF400, plus 0x200 and 0x10000 gives 0x1F600.
              code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            }
          }
          append_utf8(s, code);
          break;
        }
        default:
          return fail("invalid escape");
      }
    }
  }

  bool array(Json& out, int depth) {
    ++pos_;
    out = Json::array();
    skip_space();
    // The empty array is handled only here, before the loop. After a comma a value is required, so
    // "[1,]" fails in number() with "unexpected character".
    if (pos_ < text_.size() && text_[pos_] == ']') {
      ++pos_;
      return true;
    }
    while (true) {
      skip_space();
      Json item;
      if (!value(item, depth + 1)) return false;
      out.push(std::move(item));
      skip_space();
      if (pos_ >= text_.size()) return fail("unterminated array");
      char c = text_[pos_++];
      if (c == ']') return true;
      if (c != ',') return fail("expected ',' or ']'");
    }
  }

  bool object(Json& out, int depth) {
    ++pos_;
    out = Json::object();
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == '}') {
      ++pos_;
      return true;
    }
    while (true) {
      skip_space();
      // Also rejects a comma before the closing brace, since a name must follow each comma.
      if (pos_ >= text_.size() || text_[pos_] != '"') return fail("expected a member name");
      std::string key;
      if (!string(key)) return false;
      skip_space();
      if (pos_ >= text_.size() || text_[pos_] != ':') return fail("expected ':'");
      ++pos_;
      skip_space();
      Json item;
      if (!value(item, depth + 1)) return false;
      // When a name is repeated the last value wins: {"a":1,"a":2} yields one member with the
      // value 2.
      out.set(std::move(key), std::move(item));
      skip_space();
      if (pos_ >= text_.size()) return fail("unterminated object");
      char c = text_[pos_++];
      if (c == '}') return true;
      if (c != ',') return fail("expected ',' or '}'");
    }
  }

  std::string_view text_;
  std::string& error_;
  std::size_t pos_ = 0;
};

}  // namespace

// out is filled as parsing proceeds, so after a failure it may hold part of the document. error is
// written only on failure and otherwise keeps its earlier content.
bool parse_json(std::string_view text, Json& out, std::string& error) {
  Reader reader(text, error);
  return reader.document(out);
}

// Accepts both cases: "7fA0" gives the bytes 7f and a0, and empty input succeeds with no bytes. An
// odd length returns before out is touched, while a bad digit leaves the bytes decoded so far in
// it.
bool decode_hex(std::string_view hex, std::vector<std::uint8_t>& out) {
  if (hex.size() % 2 != 0) return false;
  out.clear();
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = hex_digit(hex[i]);
    int lo = hex_digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return true;
}

}  // namespace kavra::sim
