/*
 * A recursive descent parser that turns a text into a tree of JsonValue. One position moves
 * forward through the text: value() picks a rule by the next character, and object() and array()
 * call value() again for their contents. Each rule returns false at the first error and the
 * failure passes straight up, so parse_json() drops the half-built tree and returns nothing.
 */
#include "json_check.h"

#include <cstdlib>

namespace ptztest {
namespace {

class Parser {
public:
  // Keeps a reference, so the text must outlive the parser.
  explicit Parser (const std::string &text) : text_ (text) {}

  bool document (JsonValue &out)
  {
    skip_space ();
    if (!value (out, 0))
      return false;
    skip_space ();
    // Anything left after the value and its white space, as in "1 2", makes the document invalid.
    return pos_ == text_.size ();
  }

private:
  bool value (JsonValue &out, int depth)
  {
    // Bounds the recursion: the outermost value has depth 0, so 65 nested arrays parse when the
    // innermost is empty, and a 66th level is refused. The position check also keeps text_[pos_]
    // and literal() in range.
    if (depth > 64 || pos_ >= text_.size ())
      return false;
    const char c = text_[pos_];
    if (c == '{')
      return object (out, depth);
    if (c == '[')
      return array (out, depth);
    if (c == '"') {
      out.type = JsonValue::Type::String;
      return string (out.text);
    }
    if (literal ("true")) {
      out.type = JsonValue::Type::Bool;
      out.boolean = true;
      return true;
    }
    if (literal ("false")) {
      out.type = JsonValue::Type::Bool;
      // The boolean field is already false by default, just as a fresh value already has type Null
      // for the case below.
      return true;
    }
    if (literal ("null"))
      return true;
    // Whatever matched no other rule ends up here, so a stray character or a misspelt word is
    // rejected by number().
    return number (out);
  }

  bool object (JsonValue &out, int depth)
  {
    out.type = JsonValue::Type::Object;
    pos_++;
    skip_space ();
    if (peek () == '}') {
      pos_++;
      return true;
    }
    while (true) {
      skip_space ();
      std::string name;
      // After a comma a name is required, so {"a":1,} fails here.
      if (peek () != '"' || !string (name))
        return false;
      skip_space ();
      if (peek () != ':')
        return false;
      pos_++;
      skip_space ();
      JsonValue member;
      if (!value (member, depth + 1))
        return false;
      // A repeated name overwrites the earlier member, so the last one wins.
      out.members[name] = std::move (member);
      skip_space ();
      if (peek () == ',') {
        pos_++;
        continue;
      }
      if (peek () == '}') {
        pos_++;
        return true;
      }
      return false;
    }
  }

  bool array (JsonValue &out, int depth)
  {
    out.type = JsonValue::Type::Array;
    pos_++;
    skip_space ();
    if (peek () == ']') {
      pos_++;
      return true;
    }
    while (true) {
      skip_space ();
      JsonValue item;
      // After a comma this must find a value, so the bracket in [1,] is passed to value() and
      // refused.
      if (!value (item, depth + 1))
        return false;
      out.items.push_back (std::move (item));
      skip_space ();
      if (peek () == ',') {
        pos_++;
        continue;
      }
      if (peek () == ']') {
        pos_++;
        return true;
      }
      return false;
    }
  }

  // Appends the decoded text to OUT without clearing it, so callers pass an empty string. On
  // success the position is just past the closing quote.
  bool string (std::string &out)
  {
    pos_++; // opening quote
    while (pos_ < text_.size ()) {
      // Unsigned, so that bytes from 0x80 up are not negative and do not fall under the control
      // character test below.
      const unsigned char c = static_cast<unsigned char> (text_[pos_++]);
      if (c == '"')
        return true;
      if (c < 0x20)
        return false;
      if (c != '\\') {
        out += static_cast<char> (c);
        continue;
      }
      if (pos_ >= text_.size ())
        return false;
      const char escape = text_[pos_++];
      switch (escape) {
      case '"':
      case '\\':
      case '/':
        out += escape;
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        if (pos_ + 4 > text_.size ())
          return false;
        unsigned code = 0;
        for (int i = 0; i < 4; i++) {
          const char h = text_[pos_++];
          code <<= 4;
          if (h >= '0' && h <= '9')
            code |= static_cast<unsigned> (h - '0');
          else if (h >= 'a' && h <= 'f')
            code |= static_cast<unsigned> (h - 'a' + 10);
          else if (h >= 'A' && h <= 'F')
            code |= static_cast<unsigned> (h - 'A' + 10);
          else
            return false;
        }
        if (code < 0x80) {
          out += static_cast<char> (code);
        } else if (code < 0x800) {
          out += static_cast<char> (0xC0 | (code >> 6));
          out += static_cast<char> (0x80 | (code & 0x3F));
        } else {
          out += static_cast<char> (0xE0 | (code >> 12));
          out += static_cast<char> (0x80 | ((code >> 6) & 0x3F));
          out += static_cast<char> (0x80 | (code & 0x3F));
        }
        break;
      }
      default:
        return false;
      }
    }
    // The text ended before the closing quote.
    return false;
  }

  // Walks the number by the grammar first, because strtod alone would also take forms such as
  // "0x10", "inf" or ".5".
  bool number (JsonValue &out)
  {
    const size_t start = pos_;
    if (peek () == '-')
      pos_++;
    if (peek () == '0') {
      // A leading zero stands alone: in "01" the number ends here, and the caller then fails on
      // the leftover 1.
      pos_++;
    } else if (peek () >= '1' && peek () <= '9') {
      while (peek () >= '0' && peek () <= '9')
        pos_++;
    } else {
      return false;
    }
    if (peek () == '.') {
      pos_++;
      if (!(peek () >= '0' && peek () <= '9'))
        return false;
      while (peek () >= '0' && peek () <= '9')
        pos_++;
    }
    if (peek () == 'e' || peek () == 'E') {
      pos_++;
      if (peek () == '+' || peek () == '-')
        pos_++;
      if (!(peek () >= '0' && peek () <= '9'))
        return false;
      while (peek () >= '0' && peek () <= '9')
        pos_++;
    }
    out.type = JsonValue::Type::Number;
    out.number = std::strtod (text_.substr (start, pos_ - start).c_str (), nullptr);
    return true;
  }

  bool literal (const char *word)
  {
    const std::string w = word;
    // Near the end of the text compare() sees a shorter piece, which is simply unequal. The
    // position moves only on a match, so the next word can be tried from the same place.
    if (text_.compare (pos_, w.size (), w) != 0)
      return false;
    pos_ += w.size ();
    return true;
  }

  // The zero returned at the end matches none of the characters the rules look for, so they need
  // no end check of their own.
  char peek () const { return pos_ < text_.size () ? text_[pos_] : '\0'; }

  void skip_space ()
  {
    while (pos_ < text_.size ()
           && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n'
               || text_[pos_] == '\r'))
      pos_++;
  }

  const std::string &text_;
  size_t pos_ = 0;
};

} // namespace

const JsonValue &JsonValue::operator[] (const std::string &name) const
{
  // Static, so the returned reference stays valid and lookups can be chained through absent
  // members. A member that is present but null looks the same; has() tells them apart.
  static const JsonValue null_value;
  const auto found = members.find (name);
  return found == members.end () ? null_value : found->second;
}

std::optional<JsonValue> parse_json (const std::string &document)
{
  JsonValue value;
  Parser parser (document);
  if (!parser.document (value))
    return std::nullopt;
  return value;
}

} // namespace ptztest
