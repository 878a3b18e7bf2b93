// The module's JSON value: objects keep the insertion order of their members with hashed
// lookup, and integers stay apart from floats (1 and 1.0 are different values), because
// replies, stored records and content hashes depend on both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace fw::json {

class Value;
using Array = std::vector<Value>;

enum class Type { Null, Bool, Number, String, Array, Object };

// Insertion-ordered map from keys to values. Lookup is hashed; removal with swap_remove
// moves the last member into the gap (constant time, changes order), shift_remove keeps
// the order of the rest.
class Object {
 public:
  struct Member;
  using iterator = std::vector<Member>::iterator;
  using const_iterator = std::vector<Member>::const_iterator;

  Object();
  // Object{{"a", 1}, {"b", "x"}}: members in the given order (a repeated key replaces).
  Object(std::initializer_list<Member> members);
  Object(const Object& other);
  Object(Object&& other) noexcept;
  Object& operator=(const Object& other);
  Object& operator=(Object&& other) noexcept;
  ~Object();

  size_t size() const noexcept;
  bool empty() const noexcept;
  bool contains(std::string_view key) const noexcept;
  const Value* find(std::string_view key) const noexcept;
  Value* find(std::string_view key) noexcept;

  // Appends the member, or replaces the value in place when the key exists.
  Value& insert(std::string key, Value value);
  // Appends a member whose key the caller knows is not in the object yet (a reply built from
  // fixed keys), without looking it up first. Lookups stay exact: an object grown this way
  // past a few members is searched member by member until the next insert indexes it.
  Value& append_new(std::string key, Value value);
  // Appends the member even when the key exists. Only the buffered form that record
  // decoders read (which must see repeated keys) is built this way; lookups find the
  // first member of a key.
  void append_repeated(std::string key, Value value);
  // True when some key occurs more than once (only after append_repeated).
  bool has_repeated_keys() const noexcept;
  // The value under key, appending null first when missing.
  Value& operator[](std::string_view key);
  std::optional<Value> swap_remove(std::string_view key);
  std::optional<Value> shift_remove(std::string_view key);
  void clear() noexcept;
  void reserve(size_t n);

  iterator begin() noexcept;
  iterator end() noexcept;
  const_iterator begin() const noexcept;
  const_iterator end() const noexcept;

  // Same members in the same order.
  bool operator==(const Object& other) const;

 private:
  struct Index;
  std::ptrdiff_t find_position(std::string_view key) const noexcept;
  void index_all();

  std::vector<Member> members_;
  std::unique_ptr<Index> index_;  // present once the object grows past a few members
  bool repeated_ = false;
};

// Texts from this length on are shared between copies of a value (see Value(std::string)).
inline constexpr size_t kSharedStringBytes = 64 * 1024;

class Value {
 public:
  Value() noexcept : v_(std::monostate{}) {}
  Value(std::nullptr_t) noexcept : v_(std::monostate{}) {}
  Value(bool b) noexcept : v_(b) {}
  Value(int n) noexcept : Value(static_cast<long long>(n)) {}
  Value(long n) noexcept : Value(static_cast<long long>(n)) {}
  Value(long long n) noexcept;
  Value(unsigned n) noexcept : v_(static_cast<uint64_t>(n)) {}
  Value(unsigned long n) noexcept : v_(static_cast<uint64_t>(n)) {}
  Value(unsigned long long n) noexcept : v_(static_cast<uint64_t>(n)) {}
  Value(double d) noexcept : v_(d) {}
  Value(const char* s) : Value(std::string(s)) {}
  // A text of kSharedStringBytes or more is held behind a shared pointer: copies of the value
  // (a request's buffered input kept beside its decoded form, a routing view) share it, and the
  // first change through a copy makes that copy its own.
  Value(std::string s) {
    if (s.size() >= kSharedStringBytes)
      hold_shared(std::move(s));
    else
      v_ = std::move(s);
  }
  Value(std::string_view s) : Value(std::string(s)) {}
  // A long text (kSharedStringBytes or more) held through this very holder, so that whoever
  // else holds it keeps seeing these bytes, as a copy of the value would; a shorter one is
  // copied out of it.
  static Value from_shared_text(std::shared_ptr<std::string> text);
  // The text held behind a shared pointer whatever its length, as a long one is: for a reader
  // whose values are copied on (a request's input kept beside its decoded form and its
  // routing view), so that the copies share it.
  static Value shared_text_of(std::string s) {
    Value out;
    out.hold_shared(std::move(s));
    return out;
  }
  Value(Array a) noexcept : v_(std::move(a)) {}
  Value(Object o) noexcept : v_(std::move(o)) {}
  // An object already written as its compact text, by a builder that writes a long reply
  // straight into one buffer rather than through a tree (whose nodes cost more to make,
  // write and free than the text itself). The writers copy the text as it stands; nothing
  // reads into it: type() is Object, but as_object() and get() find nothing, and it equals
  // only a value written to the same bytes. For a reply handed straight to the writer.
  // The text may begin with `head` bytes that are not the value's: what the writer of an
  // envelope puts before the value, laid down by the builder so that the envelope can take
  // the whole text as its own (take_written) instead of copying the value into it.
  static Value written(std::string text, size_t head = 0) {
    Value out;
    out.v_ = Written{std::make_shared<std::string>(std::move(text)), head};
    return out;
  }

  static Value array() { return Value(Array{}); }
  static Value object() { return Value(Object{}); }

  Type type() const noexcept;
  bool is_null() const noexcept { return std::holds_alternative<std::monostate>(v_); }
  bool is_bool() const noexcept { return std::holds_alternative<bool>(v_); }
  bool is_number() const noexcept { return is_integer() || is_float(); }
  // An integer (written without fraction or exponent, within 64 bits).
  bool is_integer() const noexcept {
    return std::holds_alternative<int64_t>(v_) || std::holds_alternative<uint64_t>(v_);
  }
  // A floating point number (1.0 is one, 1 is not).
  bool is_float() const noexcept { return std::holds_alternative<double>(v_); }
  bool is_string() const noexcept {
    return std::holds_alternative<std::string>(v_) || std::holds_alternative<SharedString>(v_);
  }
  bool is_array() const noexcept { return std::holds_alternative<Array>(v_); }
  bool is_object() const noexcept { return std::holds_alternative<Object>(v_); }

  // Integer views: empty for floats, other types and integers out of the target range.
  std::optional<int64_t> as_i64() const noexcept;
  std::optional<uint64_t> as_u64() const noexcept;
  // Any number as a double.
  std::optional<double> as_f64() const noexcept;
  std::optional<bool> as_bool() const noexcept;

  const std::string* as_string() const noexcept {
    if (auto* shared = std::get_if<SharedString>(&v_)) return shared->get();
    return std::get_if<std::string>(&v_);
  }
  // A text shared with other values is copied first, so a change never shows through them.
  std::string* as_string();
  // The holder of a long text (see kSharedStringBytes), to read it on after this value is gone;
  // nullptr for any other value. The text is never changed while shared.
  std::shared_ptr<const std::string> shared_text() const {
    if (auto* shared = std::get_if<SharedString>(&v_)) return *shared;
    return nullptr;
  }
  // The compact text of a value made by written() (its head left out); none for any other.
  std::optional<std::string_view> written_text() const noexcept {
    if (auto* w = std::get_if<Written>(&v_)) return std::string_view(*w->text).substr(w->head);
    return std::nullopt;
  }
  // The whole text of a value written after exactly `head`, moved out when no copy of the
  // value holds it too (this value is left null); none otherwise, the value left as it is.
  std::optional<std::string> take_written(std::string_view head);
  const Array* as_array() const noexcept { return std::get_if<Array>(&v_); }
  Array* as_array() noexcept { return std::get_if<Array>(&v_); }
  const Object* as_object() const noexcept { return std::get_if<Object>(&v_); }
  Object* as_object() noexcept { return std::get_if<Object>(&v_); }

  // Member of an object; nullptr when this is not an object or the key is missing.
  const Value* get(std::string_view key) const noexcept;

  // Structural equality; integers never equal floats, object member order matters.
  bool operator==(const Value& other) const;

  // Compact text: no whitespace, members in insertion order, shortest round-trip floats
  // (an integral float keeps ".0"), non-finite floats as null.
  std::string dump() const;
  void dump_to(std::string& out) const;

 private:
  // Non-negative integers are held as uint64_t, negative ones as int64_t, so each integer
  // has exactly one representation.
  // Long texts are held as SharedString (last, so the other alternatives keep their places);
  // never changed while another value holds it too.
  using SharedString = std::shared_ptr<std::string>;
  // A written object's text after its head, shared by copies (never changed while shared).
  struct Written {
    std::shared_ptr<std::string> text;
    size_t head = 0;
    bool operator==(const Written& other) const {
      return std::string_view(*text).substr(head) == std::string_view(*other.text).substr(other.head);
    }
  };
  void hold_shared(std::string text);
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, Array, Object, SharedString, Written> v_;
};

struct Object::Member {
  std::string key;
  Value value;
};

}  // namespace fw::json
