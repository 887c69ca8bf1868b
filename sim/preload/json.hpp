// A small JSON value with a reader and a writer, for the topology file and
// the control requests. Numbers are doubles; integers up to 2^53 are exact.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavra::sim {

class Json {
 public:
  enum class Type : std::uint8_t { Null, Bool, Number, String, Array, Object };
  using Member = std::pair<std::string, Json>;

  Json() = default;
  static Json boolean(bool b);
  static Json number(double n);
  static Json string(std::string s);
  static Json array();
  static Json object();

  Type type() const { return type_; }
  bool is_null() const { return type_ == Type::Null; }
  bool is_bool() const { return type_ == Type::Bool; }
  bool is_number() const { return type_ == Type::Number; }
  bool is_string() const { return type_ == Type::String; }
  bool is_array() const { return type_ == Type::Array; }
  bool is_object() const { return type_ == Type::Object; }

  bool as_bool() const { return bool_; }
  double as_number() const { return number_; }
  const std::string& as_string() const { return string_; }
  const std::vector<Json>& items() const { return items_; }
  const std::vector<Member>& members() const { return members_; }

  // Object member lookup; nullptr when absent (or when this is no object).
  const Json* find(std::string_view key) const;
  Json& push(Json value);                  // arrays
  Json& set(std::string key, Json value);  // objects: replaces an existing key

  std::string dump() const;
  void dump_to(std::string& out) const;

 private:
  Type type_ = Type::Null;
  bool bool_ = false;
  double number_ = 0;
  std::string string_;
  std::vector<Json> items_;
  std::vector<Member> members_;
};

// Parses a whole document; on failure returns false and describes the fault
// (with its byte offset) in `error`.
bool parse_json(std::string_view text, Json& out, std::string& error);

// Writer helpers shared with code that streams JSON without building values.
void append_json_string(std::string& out, std::string_view s);
void append_json_number(std::string& out, double n);
void append_json_uint(std::string& out, std::uint64_t n);
void append_json_int(std::string& out, std::int64_t n);
void append_hex(std::string& out, const std::uint8_t* bytes, std::size_t len);
// Decodes an even-length hex string; false on any other character or length.
bool decode_hex(std::string_view hex, std::vector<std::uint8_t>& out);

}  // namespace kavra::sim
