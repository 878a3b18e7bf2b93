// JSON value and insertion-ordered object. The object keeps its members in a vector (the
// order is the document order) and, past a few members, an open-addressing index of member
// positions so that lookups stay constant time on large objects.
#include "json/value.h"

#include <bit>
#include <cassert>
#include <functional>

#include "json/writer.h"

namespace fw::json {

namespace {

// The index appears with the ninth member: eight or fewer are scanned one by one. swap_remove
// keeps an existing index when the object shrinks below this, so code must test index_, not the
// size, to know whether one is there.
constexpr size_t kIndexThreshold = 8;

// Cut to 32 bits to fit a slot, so two different keys may share a hash; a match must still be
// confirmed by comparing the keys.
uint32_t hash_key(std::string_view key) noexcept {
  return static_cast<uint32_t>(std::hash<std::string_view>{}(key));
}

}  // namespace

// Linear probing over slots that hold member position + 1 (0 = empty) and the key hash.
// Load is kept at most one half, removal uses backward shifting (no tombstones).
struct Object::Index {
  struct Slot {
    uint32_t pos1 = 0;
    uint32_t hash = 0;
  };
  std::vector<Slot> slots;
  size_t used = 0;

  // Works as a modulo only because the slot count is a power of two; needs slots to be non-empty,
  // or the subtraction wraps.
  size_t mask() const noexcept { return slots.size() - 1; }

  void reset(size_t members) {
    // Leaves room for one more member at half load: 9 members ask for 20 slots and get 32, which
    // then grow at the 17th put.
    size_t cap = std::bit_ceil(std::max<size_t>(16, members * 2 + 2));
    slots.assign(cap, Slot{});
    used = 0;
  }

  void put(uint32_t pos, uint32_t hash) {
    // Growing before the probe keeps at least half of the slots empty, which is what ends every
    // probe loop that looks for an empty slot.
    if ((used + 1) * 2 > slots.size()) grow();
    size_t i = hash & mask();
    while (slots[i].pos1 != 0) i = (i + 1) & mask();
    slots[i] = Slot{pos + 1, hash};
    ++used;
  }

  void grow() {
    std::vector<Slot> old = std::move(slots);
    slots.assign(old.size() * 2, Slot{});
    // The stored hashes are enough to place the entries again, so the keys are not read; used
    // stays as it was because the same entries return.
    for (const Slot& s : old) {
      if (s.pos1 == 0) continue;
      size_t i = s.hash & mask();
      while (slots[i].pos1 != 0) i = (i + 1) & mask();
      slots[i] = s;
    }
  }

  // Slot holding member position pos (whose key hashes to hash).
  size_t slot_of(uint32_t pos, uint32_t hash) const noexcept {
    // The position must be in the index: the loop has no stop at an empty slot and would circle
    // forever. Members repeating an earlier key are not indexed.
    size_t i = hash & mask();
    while (slots[i].pos1 != pos + 1) i = (i + 1) & mask();
    return i;
  }

  // Closes the gap so that no probe stops early at it. With 16 slots, entries at 14, 15 and 0 with
  // homes 14, 14 and 15: erasing 14 moves the entry at 15 to 14, then the one at 0 to 15, and slot
  // 0 is cleared at the end.
  void erase_slot(size_t i) noexcept {
    size_t j = i;
    for (;;) {
      j = (j + 1) & mask();
      if (slots[j].pos1 == 0) break;
      size_t home = slots[j].hash & mask();
      // Move slot j back into the hole when its home does not lie cyclically in (i, j].
      bool stays = (i <= j) ? (i < home && home <= j) : (i < home || home <= j);
      if (!stays) {
        slots[i] = slots[j];
        i = j;
      }
    }
    slots[i] = Slot{};
    --used;
  }
};

// Defined here, like the destructor, because the unique_ptr member needs the complete Index type.
Object::Object() = default;
Object::Object(std::initializer_list<Member> members) {
  members_.reserve(members.size());
  for (const Member& m : members) insert(m.key, m.value);
}
// The index holds positions, not pointers, so a plain copy of it fits the copied members.
Object::Object(const Object& other)
    : members_(other.members_),
      index_(other.index_ ? std::make_unique<Index>(*other.index_) : nullptr),
      repeated_(other.repeated_) {}
Object::Object(Object&& other) noexcept
    : members_(std::move(other.members_)), index_(std::move(other.index_)), repeated_(other.repeated_) {
  // The source ends as a usable empty object: its index went with the move, so no members or
  // repeat flag may stay behind.
  other.members_.clear();
  other.repeated_ = false;
}
Object& Object::operator=(const Object& other) {
  if (this != &other) {
    // The full copy is made before anything here changes, so a failed allocation leaves this
    // object intact, and other may even be a value nested inside it.
    Object copy(other);
    *this = std::move(copy);
  }
  return *this;
}
Object& Object::operator=(Object&& other) noexcept {
  if (this != &other) {
    members_ = std::move(other.members_);
    index_ = std::move(other.index_);
    repeated_ = other.repeated_;
    other.members_.clear();
    other.repeated_ = false;
  }
  return *this;
}
Object::~Object() = default;

size_t Object::size() const noexcept { return members_.size(); }
bool Object::empty() const noexcept { return members_.empty(); }
bool Object::has_repeated_keys() const noexcept { return repeated_; }

std::ptrdiff_t Object::find_position(std::string_view key) const noexcept {
  if (!index_) {
    for (size_t i = 0; i < members_.size(); ++i)
      if (members_[i].key == key) return static_cast<std::ptrdiff_t>(i);
    return -1;
  }
  uint32_t h = hash_key(key);
  size_t m = index_->mask();
  for (size_t i = h & m;; i = (i + 1) & m) {
    const Index::Slot& s = index_->slots[i];
    if (s.pos1 == 0) return -1;
    // The hash comparison spares most key comparisons; the key decides.
    if (s.hash == h && members_[s.pos1 - 1].key == key) return static_cast<std::ptrdiff_t>(s.pos1 - 1);
  }
}

void Object::index_all() {
  // Must be set and sized before the loop, since find_position below then probes this partly
  // filled index instead of scanning the members.
  index_ = std::make_unique<Index>();
  index_->reset(members_.size());
  for (size_t i = 0; i < members_.size(); ++i) {
    // With repeated keys only the first member of a key is indexed.
    if (repeated_ && find_position(members_[i].key) >= 0) continue;
    index_->put(static_cast<uint32_t>(i), hash_key(members_[i].key));
  }
}

bool Object::contains(std::string_view key) const noexcept { return find_position(key) >= 0; }

const Value* Object::find(std::string_view key) const noexcept {
  auto p = find_position(key);
  return p < 0 ? nullptr : &members_[p].value;
}

Value* Object::find(std::string_view key) noexcept {
  auto p = find_position(key);
  return p < 0 ? nullptr : &members_[p].value;
}

// With repeated keys only the first member of the key is replaced. The returned reference points
// into the member vector, so a later append or removal can invalidate it.
Value& Object::insert(std::string key, Value value) {
  auto p = find_position(key);
  if (p >= 0) {
    members_[p].value = std::move(value);
    return members_[p].value;
  }
  // Hashed before the key is moved into the member; without an index the hash is not needed, as
  // index_all computes its own.
  uint32_t h = index_ ? hash_key(key) : 0;
  members_.push_back(Member{std::move(key), std::move(value)});
  if (index_) {
    index_->put(static_cast<uint32_t>(members_.size() - 1), h);
  } else if (members_.size() > kIndexThreshold) {
    index_all();
  }
  return members_.back().value;
}

Value& Object::append_new(std::string key, Value value) {
  assert(find_position(key) < 0);
  // Runs before the push, so size() is the new member's position and the key still has its text.
  if (index_) index_->put(static_cast<uint32_t>(members_.size()), hash_key(key));
  members_.push_back(Member{std::move(key), std::move(value)});
  return members_.back().value;
}

void Object::append_repeated(std::string key, Value value) {
  if (find_position(key) >= 0) {
    // The repeat gets no index slot, so lookups keep finding the first member. The flag tells
    // index_all and swap_remove that some members have no slot.
    repeated_ = true;
    members_.push_back(Member{std::move(key), std::move(value)});
    return;
  }
  // A new key, appended as insert appends one, without looking it up a second time.
  uint32_t h = index_ ? hash_key(key) : 0;
  members_.push_back(Member{std::move(key), std::move(value)});
  if (index_) {
    index_->put(static_cast<uint32_t>(members_.size() - 1), h);
  } else if (members_.size() > kIndexThreshold) {
    index_all();
  }
}

Value& Object::operator[](std::string_view key) {
  auto p = find_position(key);
  if (p >= 0) return members_[p].value;
  return insert(std::string(key), Value());
}

std::optional<Value> Object::swap_remove(std::string_view key) {
  auto p = find_position(key);
  if (p < 0) return std::nullopt;
  // The gap filling below needs a slot for each member and could change which repeat comes first,
  // so repeated keys take the order-keeping path.
  if (repeated_) return shift_remove(key);
  size_t pos = static_cast<size_t>(p);
  size_t last = members_.size() - 1;
  if (index_) {
    // The slots are updated while both members are still in place, because their keys are hashed
    // again to find them.
    index_->erase_slot(index_->slot_of(static_cast<uint32_t>(pos), hash_key(members_[pos].key)));
    if (pos != last) {
      size_t s = index_->slot_of(static_cast<uint32_t>(last), hash_key(members_[last].key));
      // The last member's slot stays where it is, as its hash is unchanged; only the position it
      // names becomes the gap's.
      index_->slots[s].pos1 = static_cast<uint32_t>(pos + 1);
    }
  }
  Value out = std::move(members_[pos].value);
  if (pos != last) members_[pos] = std::move(members_[last]);
  members_.pop_back();
  return out;
}

std::optional<Value> Object::shift_remove(std::string_view key) {
  auto p = find_position(key);
  if (p < 0) return std::nullopt;
  Value out = std::move(members_[p].value);
  members_.erase(members_.begin() + p);
  if (repeated_) {
    // Removing the first a from a, b, a leaves b, a with no repeat, so the flag is worked out
    // afresh by comparing pairs, in quadratic time.
    repeated_ = false;
    for (size_t i = 0; i < members_.size() && !repeated_; ++i)
      for (size_t j = 0; j < i; ++j)
        if (members_[j].key == members_[i].key) {
          repeated_ = true;
          break;
        }
  }
  // Every later member moved down by one, so the old positions are wrong: the index is rebuilt, or
  // dropped at eight members or fewer. Each removal thus costs linear time.
  if (members_.size() > kIndexThreshold)
    index_all();
  else
    index_.reset();
  return out;
}

void Object::clear() noexcept {
  members_.clear();
  index_.reset();
  repeated_ = false;
}

void Object::reserve(size_t n) { members_.reserve(n); }

Object::iterator Object::begin() noexcept { return members_.begin(); }
Object::iterator Object::end() noexcept { return members_.end(); }
Object::const_iterator Object::begin() const noexcept { return members_.begin(); }
Object::const_iterator Object::end() const noexcept { return members_.end(); }

bool Object::operator==(const Object& other) const {
  if (members_.size() != other.members_.size()) return false;
  for (size_t i = 0; i < members_.size(); ++i) {
    if (members_[i].key != other.members_[i].key) return false;
    if (!(members_[i].value == other.members_[i].value)) return false;
  }
  return true;
}

Value::Value(long long n) noexcept {
  // Zero and up go to the unsigned alternative. A 5 held as int64_t would not equal a 5 held as
  // uint64_t, since equality compares the alternative first.
  if (n < 0)
    v_ = static_cast<int64_t>(n);
  else
    v_ = static_cast<uint64_t>(n);
}

Type Value::type() const noexcept {
  // The numbers are places in the variant's list, so reordering its alternatives breaks this
  // switch. 8 is the shared text; 7 and 9, an object and a written one, fall to the default.
  switch (v_.index()) {
    case 0: return Type::Null;
    case 1: return Type::Bool;
    case 2:
    case 3:
    case 4: return Type::Number;
    case 5:
    case 8: return Type::String;
    case 6: return Type::Array;
    default: return Type::Object;
  }
}

std::optional<int64_t> Value::as_i64() const noexcept {
  if (auto* i = std::get_if<int64_t>(&v_)) return *i;
  if (auto* u = std::get_if<uint64_t>(&v_)) {
    // 9223372036854775808 is one past the limit: empty here, but still given by as_u64.
    if (*u <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(*u);
  }
  return std::nullopt;
}

std::optional<uint64_t> Value::as_u64() const noexcept {
  // Negative integers sit in the other alternative and so give nothing.
  if (auto* u = std::get_if<uint64_t>(&v_)) return *u;
  return std::nullopt;
}

std::optional<double> Value::as_f64() const noexcept {
  if (auto* d = std::get_if<double>(&v_)) return *d;
  // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
  if (auto* i = std::get_if<int64_t>(&v_)) return static_cast<double>(*i);
  if (auto* u = std::get_if<uint64_t>(&v_)) return static_cast<double>(*u);
  return std::nullopt;
}

std::optional<bool> Value::as_bool() const noexcept {
  if (auto* b = std::get_if<bool>(&v_)) return *b;
  return std::nullopt;
}

const Value* Value::get(std::string_view key) const noexcept {
  const Object* o = as_object();
  return o ? o->find(key) : nullptr;
}

void Value::hold_shared(std::string text) { v_ = std::make_shared<std::string>(std::move(text)); }

Value Value::from_shared_text(std::shared_ptr<std::string> text) {
  Value out;
  // The holder must not be null, as its size is read first.
  if (text->size() >= kSharedStringBytes)
    out.v_ = std::move(text);
  else
    out.v_ = std::string(*text);
  return out;
}

std::optional<std::string> Value::take_written(std::string_view head) {
  // The length and the bytes of the head must both match: a text written with a two-byte head is
  // refused for an empty one, though an empty prefix would fit.
  auto* w = std::get_if<Written>(&v_);
  // Held by this value alone, as as_string() tells a text of its own.
  if (w == nullptr || w->head != head.size() || w->text.use_count() > 1 ||
      std::string_view(*w->text).substr(0, w->head) != head)
    return std::nullopt;
  // w points into v_, so the text has to be moved out before v_ is reset.
  std::string out = std::move(*w->text);
  v_ = std::monostate{};
  return out;
}

// Ask again after copying the value: the copy shares the holder, and a write through a pointer
// obtained earlier would show in both.
std::string* Value::as_string() {
  if (auto* shared = std::get_if<SharedString>(&v_)) {
    // Held by this value alone: changed in place. Another holder can only appear by copying
    // this value, which a caller changing it does not do at the same time.
    if (shared->use_count() > 1) *shared = std::make_shared<std::string>(**shared);
    return shared->get();
  }
  return std::get_if<std::string>(&v_);
}

// The same text may sit in either of two alternatives, which variant equality would call
// different, so texts are compared first.
bool Value::operator==(const Value& other) const {
  // Texts compare by content, however each is held.
  if (const std::string* a = as_string())
    if (const std::string* b = other.as_string()) return *a == *b;
  // Variant equality compares the alternative first, so 1 (integer) != 1.0 (float). Floats
  // compare by value (NaN != NaN, 0.0 == -0.0), as numbers do.
  return v_ == other.v_;
}

std::string Value::dump() const {
  std::string out;
  write_value(*this, out);
  return out;
}

void Value::dump_to(std::string& out) const { write_value(*this, out); }

}  // namespace fw::json
