#include "json/value.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "base/limits.hpp"

namespace norvane::json {

struct Object::Index {
  std::unordered_map<std::string_view, std::size_t> slots;
};

namespace detail {
namespace {

// Trivially destructible, so it stays usable to the thread's very end; `closed` once the closer below has run,
// after which blocks go straight back to the heap.
struct BlockCache {
  void* blocks[limits::kCachedMemberBlocks];
  std::size_t count;
  bool registered;
  bool closed;
};
thread_local BlockCache cache;

struct CacheCloser {
  void arm() {}
  ~CacheCloser() {
    cache.closed = true;
    while (cache.count > 0) ::operator delete(cache.blocks[--cache.count]);
  }
};
thread_local CacheCloser closer;

}  // namespace

void* take_member_block(std::size_t bytes) {
  BlockCache& c = cache;
  if (c.count > 0) return c.blocks[--c.count];
  return ::operator new(bytes);
}

void give_member_block(void* block) {
  BlockCache& c = cache;
  if (c.count < limits::kCachedMemberBlocks && !c.closed) {
    if (!c.registered) {
      c.registered = true;
      closer.arm();  // its destructor empties the cache when the thread ends
    }
    c.blocks[c.count++] = block;
    return;
  }
  ::operator delete(block);
}

}  // namespace detail

Object::Object() = default;
Object::Object(std::vector<Member> members) {
  members_.reserve(members.size());
  for (Member& m : members) members_.push_back(std::move(m));
  keep_first_places();
}

void Object::keep_first_places() {
  // Keys are rarely repeated: each member is compared with the kept ones (through the index for a large
  // object) and moved down only once a repeat has opened a gap.
  const std::size_t n = members_.size();
  if (n < 2) return;
  const bool indexed = n >= detail::kIndexedMembers;
  if (indexed) {
    index_ = std::make_unique<Index>();
    index_->slots.reserve(n);
  }
  std::size_t kept = 0;
  // For a small object, a 64-bit filter on each key's length and end bytes: a key whose bit is not yet set
  // cannot repeat an earlier one, so the scan runs only on a hit.
  std::uint64_t filter = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::ptrdiff_t same = -1;
    if (indexed) {
      auto it = index_->slots.find(members_[i].key);
      if (it != index_->slots.end()) same = static_cast<std::ptrdiff_t>(it->second);
    } else {
      const std::string& key = members_[i].key;
      const std::size_t len = key.size();
      const unsigned mix = static_cast<unsigned>(len) * 7u +
                           (len ? static_cast<unsigned char>(key[0]) * 3u + static_cast<unsigned char>(key[len - 1]) : 0u);
      const std::uint64_t bit = std::uint64_t{1} << (mix & 63u);
      const bool maybe = (filter & bit) != 0;
      filter |= bit;
      for (std::size_t j = 0; maybe && j < kept; ++j) {
        if (members_[j].key == members_[i].key) {
          same = static_cast<std::ptrdiff_t>(j);
          break;
        }
      }
    }
    if (same >= 0) {
      members_[static_cast<std::size_t>(same)].value = std::move(members_[i].value);
      continue;
    }
    if (kept != i) members_[kept] = std::move(members_[i]);
    if (indexed) index_insert(kept);
    ++kept;
  }
  members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(kept), members_.end());
}

Object::Object(const Object& other) : members_(other.members_) {}
Object::Object(Object&& other) noexcept = default;
Object& Object::operator=(const Object& other) {
  if (this != &other) {
    members_ = other.members_;
    index_.reset();
  }
  return *this;
}
Object& Object::operator=(Object&& other) noexcept = default;
Object::~Object() = default;

std::size_t Object::size() const noexcept { return members_.size(); }
bool Object::empty() const noexcept { return members_.empty(); }
void Object::reserve(std::size_t n) {
  // Reallocation moves the keys the index refers to.
  if (index_ && n > members_.capacity()) index_.reset();
  members_.reserve(n);
}
void Object::clear() noexcept {
  members_.clear();
  index_.reset();
}
const Member* Object::begin() const noexcept { return members_.data(); }
const Member* Object::end() const noexcept { return members_.data() + members_.size(); }
Member* Object::begin() noexcept { return members_.data(); }
Member* Object::end() noexcept { return members_.data() + members_.size(); }
const Member& Object::operator[](std::size_t i) const { return members_[i]; }
Member& Object::operator[](std::size_t i) { return members_[i]; }

void Object::index_insert(std::size_t i) const { index_->slots.emplace(members_[i].key, i); }

std::ptrdiff_t Object::index_of(std::string_view key) const {
  if (members_.size() < detail::kIndexedMembers) {
    for (std::size_t i = 0; i < members_.size(); ++i)
      if (members_[i].key == key) return static_cast<std::ptrdiff_t>(i);
    return -1;
  }
  if (!index_) {
    index_ = std::make_unique<Index>();
    index_->slots.reserve(members_.size() * 2);
    for (std::size_t i = 0; i < members_.size(); ++i) index_insert(i);
  }
  auto it = index_->slots.find(key);
  return it == index_->slots.end() ? -1 : static_cast<std::ptrdiff_t>(it->second);
}

const Value* Object::find(std::string_view key) const {
  auto i = index_of(key);
  return i < 0 ? nullptr : &members_[static_cast<std::size_t>(i)].value;
}
Value* Object::find(std::string_view key) {
  auto i = index_of(key);
  return i < 0 ? nullptr : &members_[static_cast<std::size_t>(i)].value;
}

Value& Object::append_unchecked(std::string key, Value value) {
  // Growing the vector moves the strings; short keys live inline in std::string, so the index's views would
  // dangle. Drop the index on reallocation and rebuild it on the next lookup.
  if (index_ && members_.size() == members_.capacity()) index_.reset();
  members_.push_back(Member{std::move(key), std::move(value)});
  if (index_) index_insert(members_.size() - 1);
  return members_.back().value;
}

Value& Object::put(std::string_view key, Value value) {
  if (Value* present = find(key)) {
    *present = std::move(value);
    return *present;
  }
  return append_unchecked(std::string(key), std::move(value));
}

Value& Object::put(std::string&& key, Value value) {
  if (Value* present = find(key)) {
    *present = std::move(value);
    return *present;
  }
  return append_unchecked(std::move(key), std::move(value));
}

Value& Object::put(const char* key, Value value) { return put(std::string_view(key), std::move(value)); }

Object& Value::emplace_object(std::vector<Member>&& members) {
  return v_.emplace<Object>(std::move(members));
}

void Object::rotate_last_to_front() {
  if (members_.size() < 2) return;
  std::rotate(members_.begin(), members_.end() - 1, members_.end());
  index_.reset();
}

bool Object::swap_take(std::string_view key, Value* taken) {
  auto i = index_of(key);
  if (i < 0) return false;
  auto slot = static_cast<std::size_t>(i);
  std::size_t last = members_.size() - 1;
  if (taken) *taken = std::move(members_[slot].value);
  // Patch the index rather than drop it, so that taking many keys out of a large object stays linear. Both
  // entries refer to key storage that is about to change; the moved key is indexed again at its new place.
  if (index_) {
    index_->slots.erase(std::string_view(members_[slot].key));
    if (slot != last) index_->slots.erase(std::string_view(members_[last].key));
  }
  if (slot != last) members_[slot] = std::move(members_[last]);
  members_.pop_back();
  if (index_ && slot != last) index_insert(slot);
  return true;
}

bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }

Value::Value(double d) noexcept {
  if (std::isfinite(d)) v_ = d; else v_ = Null{};
}

double Value::to_f64() const {
  switch (kind()) {
    case Kind::U64: return static_cast<double>(as_u64());
    case Kind::I64: return static_cast<double>(as_i64());
    case Kind::F64: return as_f64();
    default: return 0.0;
  }
}

const Value* Value::get(std::string_view key) const {
  const Object* o = if_object();
  return o ? o->find(key) : nullptr;
}

}  // namespace norvane::json
