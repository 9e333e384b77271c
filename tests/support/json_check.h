// A small JSON reader for checking what the tools print: it accepts
// exactly the JSON grammar (objects, arrays, strings with escapes,
// numbers, true, false, null) and nothing else.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ptztest {

struct JsonValue {
  enum class Type { Null, Bool, Number, String, Array, Object } type = Type::Null;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<JsonValue> items;
  std::map<std::string, JsonValue> members;

  bool has (const std::string &name) const { return members.count (name) > 0; }
  // The member NAME of an object; a null value when absent.
  const JsonValue &operator[] (const std::string &name) const;
};

// The value of DOCUMENT, or nothing when it is not exactly one JSON value
// (surrounding white space allowed).
std::optional<JsonValue> parse_json (const std::string &document);

} // namespace ptztest
