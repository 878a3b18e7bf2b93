// Strict JSON reader (RFC 8259, nothing more: no comments, no trailing commas, no NaN).
// Errors carry the line and column where the reader stood when it detected the problem:
// lines count from 1, the column is the number of bytes of that line up to and including
// the byte in question (0 for an empty text). Arrays and objects nest at most 127 deep.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/value.h"

namespace fw::json {

// A read or decode failure. line 0 means "no position yet": the record decoders create
// such errors from buffered values and the text reader running them adds its position
// (Reader::fix_position).
struct Error {
  std::string message;
  size_t line = 0;
  size_t column = 0;

  bool has_position() const noexcept { return line != 0; }
  // "message at line L column C", or the bare message when there is no position.
  std::string to_string() const;
  bool operator==(const Error&) const = default;
};

template <class T>
using ReadResult = fw::Expected<T, Error>;

// Texts of the reader's own failures.
namespace msg {
inline constexpr std::string_view kEofWhileParsingList = "EOF while parsing a list";
inline constexpr std::string_view kEofWhileParsingObject = "EOF while parsing an object";
inline constexpr std::string_view kEofWhileParsingString = "EOF while parsing a string";
inline constexpr std::string_view kEofWhileParsingValue = "EOF while parsing a value";
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
inline constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
inline constexpr std::string_view kExpectedIdent = "expected ident";
inline constexpr std::string_view kExpectedValue = "expected value";
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kNumberOutOfRange = "number out of range";
inline constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
inline constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view kKeyMustBeString = "key must be a string";
inline constexpr std::string_view kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
inline constexpr std::string_view kRecursionLimit = "recursion limit exceeded";
}  // namespace msg

// What to do with a key that occurs twice in one object.
enum class DuplicateKeys {
  KeepLast,   // the later value replaces the earlier one, at the earlier one's place
  KeepFirst,  // the later value is dropped
  Refuse,     // "duplicate field `key`"
  KeepAll,    // both members stay (Object::append_repeated), for record decoders
};

// Follows the decoding of long string values, to work on a text while the rest of it is still
// being read (a hash taken on another thread). Offered every string value whose text between
// its quotes runs to `raw_bytes` of at least min_bytes(), under the key of the object member it
// is the value of (empty for an element of an array or a value read on its own). Once a
// followed text's room is reserved for the whole of it, started() gives its holder: the bytes
// before each grew() are final and stay where they are. ended() gives the string value made
// from that very holder, or nullptr when the text was refused or is not held that way after
// all; the holder may then go at once. Called on the reading thread only, one text at a time.
class StringFollower {
 public:
  virtual ~StringFollower() = default;
  virtual size_t min_bytes() const noexcept = 0;
  virtual bool follows(std::string_view key, size_t raw_bytes) = 0;
  virtual void started(std::shared_ptr<std::string> text) = 0;
  virtual void grew(size_t decoded_bytes) = 0;
  virtual void ended(const Value* value) = 0;
};

struct ReadOptions {
  DuplicateKeys duplicate_keys = DuplicateKeys::KeepLast;
  // Nothing is followed without one. The values read are the same either way.
  StringFollower* follower = nullptr;
  // String values from this many bytes on are held shared (Value::shared_text_of), so that
  // copies of them share the text; 0 leaves that to Value (kSharedStringBytes). The values
  // read are equal either way.
  size_t shared_text_bytes = 0;
};

// Reads one JSON text; white space may surround the value, nothing else.
ReadResult<Value> parse(std::string_view text, const ReadOptions& options = {});

// "integer `5`", "floating point `1.5`", "string \"a\"", "boolean `true`", "null", "map",
// "sequence": how a refusal names the value it met.
std::string describe_unexpected(const Value& value);
// A text quoted as a refusal message shows it: in double quotes, with \" \\ \n \r \t \0
// and other control characters as \u{..} escaped.
std::string quote_for_message(std::string_view text);

// Pull reader over one text. The record decoders that stream the request use these steps
// directly; parse() is built from them.
class Reader {
 public:
  explicit Reader(std::string_view text, ReadOptions options = {});

  // Skips white space and returns the next byte without consuming it (nullopt at the end).
  std::optional<char> peek_non_ws() noexcept;
  std::optional<char> peek() const noexcept;
  void eat() noexcept { ++index_; }
  size_t offset() const noexcept { return index_; }
  bool at_end() const noexcept { return index_ >= text_.size(); }

  // Error located at the last consumed byte.
  Error error(std::string_view message) const;
  // Error located at the next byte.
  Error peek_error(std::string_view message) const;
  // Gives a position-less error the current position.
  Error fix_position(Error e) const;

  // A generic value at the current point (white space first).
  ReadResult<Value> parse_value();
  // Reads a string whose opening quote was already consumed.
  ReadResult<void> parse_string_body(std::string& out);

  // Container framing, following the next byte after white space. enter_* expects the
  // opening bracket as the next byte, counts one nesting level and consumes it.
  ReadResult<void> enter();
  void leave() noexcept { ++remaining_depth_; }
  // Next key of an object: false (nothing consumed) at '}'; else the key is read and the
  // reader stands after its closing quote. first: no member was read yet.
  ReadResult<bool> next_key(bool& first, std::string& key);
  // The ':' between a key and its value.
  ReadResult<void> parse_colon();
  // Next element of an array: false (nothing consumed) at ']'; else the reader stands at
  // the element's value.
  ReadResult<bool> next_element(bool& first);
  // Consume the closing bracket (refusing a trailing comma or anything else there).
  ReadResult<void> end_object();
  ReadResult<void> end_array();
  // Skips the rest of a value without building it.
  ReadResult<void> skip_value();
  // Only white space may follow: else "trailing characters".
  ReadResult<void> end();

  // For a value of the wrong type at the current point: consumes a scalar (to name it)
  // and returns "invalid type: <found>, expected <expected>" located after it; for an
  // array or object nothing is consumed.
  Error peek_invalid_type(std::string_view expected);

 private:
  ReadResult<Value> parse_number(bool positive);
  ReadResult<void> parse_ident(std::string_view rest);
  ReadResult<uint16_t> decode_hex_escape();
  ReadResult<Value> parse_array();
  ReadResult<Value> parse_object();
  struct Following;
  ReadResult<void> parse_string_body(std::string& out, Following* following);
  ReadResult<Value> parse_followed_string(std::string_view key);
  Value string_value(std::string text) const;
  template <class T>
  std::vector<T>& gathered(std::vector<std::vector<T>>& levels);

  std::string_view text_;
  size_t index_ = 0;
  // Arrays and objects nest at most this deep.
  static constexpr int kMaxDepth = 128;
  int remaining_depth_ = kMaxDepth;
  ReadOptions options_;
  std::string_view member_key_;  // the key whose value is read next, with a follower
  // Per nesting level, the elements and members of the array or object being read there.
  std::vector<std::vector<Value>> array_levels_;
  std::vector<std::vector<Object::Member>> object_levels_;
};

}  // namespace fw::json
