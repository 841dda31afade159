#include "json/value.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "base/limits.hpp"

namespace norvane::json {
namespace {

std::string keys_of(const Object& o) {
  std::string s;
  for (const Member& m : o) s += m.key;
  return s;
}

Object letters(std::string_view keys) {
  Object o;
  for (char c : keys) o.put(std::string(1, c), Value(static_cast<int>(c)));
  return o;
}

TEST(ValueTest, ConstructionClassifies) {
  EXPECT_EQ(Value(5).kind(), Value::Kind::U64);
  EXPECT_EQ(Value(std::int64_t{0}).kind(), Value::Kind::U64);
  EXPECT_EQ(Value(-5).kind(), Value::Kind::I64);
  EXPECT_EQ(Value(std::uint32_t{7}), Value(std::uint64_t{7}));
  EXPECT_EQ(Value(1.0).kind(), Value::Kind::F64);
  // An integer and a float of equal magnitude are different values.
  EXPECT_NE(Value(1), Value(1.0));
  for (double d : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                   std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_TRUE(Value(d).is_null()) << d;
  }
  EXPECT_TRUE(std::signbit(Value(-0.0).as_f64()));
}

TEST(ObjectTest, PutReplacesInPlaceOrAppends) {
  Object o = letters("abc");
  o.put("b", Value("x"));
  EXPECT_EQ(keys_of(o), "abc");
  EXPECT_EQ(*o.find("b"), Value("x"));
  o.put("d", Value(true));
  EXPECT_EQ(keys_of(o), "abcd");
  EXPECT_EQ(o.find("z"), nullptr);
  EXPECT_EQ(o.index_of("d"), 3);
}

struct SwapCase {
  std::string keys;
  std::string take;
  std::string after;
};

// The last member moves into the freed slot; the others keep their places.
TEST(ObjectTest, SwapTakeMovesTheLastMemberIntoTheSlot) {
  const SwapCase cases[] = {
      {"abcd", "b", "adc"},
      {"abcd", "a", "dbc"},
      {"abcd", "d", "abc"},
      {"a", "a", ""},
      {"abc", "z", "abc"},
  };
  for (const SwapCase& c : cases) {
    Object o = letters(c.keys);
    Value taken;
    bool found = o.swap_take(c.take, &taken);
    EXPECT_EQ(found, c.keys.find(c.take) != std::string::npos) << c.keys << " - " << c.take;
    EXPECT_EQ(keys_of(o), c.after) << c.keys << " - " << c.take;
    if (found) {
      EXPECT_EQ(taken, Value(static_cast<int>(c.take[0])));
    }
  }
}

// Large objects are looked up through an index; it must stay right across appends, replacements, removals,
// copies and moves (the keys it refers to move whenever the members do).
TEST(ObjectTest, LargeObjectLookupsStayRightThroughEveryChange) {
  constexpr int kKeys = 2000;
  Object o;
  for (int i = 0; i < kKeys; ++i) o.put("key" + std::to_string(i), Value(i));
  for (int i = 0; i < kKeys; i += 7) ASSERT_EQ(o.index_of("key" + std::to_string(i)), i);

  // Remove every third key; each removal moves the then-last member.
  std::vector<std::string> expected_keys;
  for (int i = 0; i < kKeys; ++i) expected_keys.push_back("key" + std::to_string(i));
  for (int i = 0; i < kKeys; i += 3) {
    std::string k = "key" + std::to_string(i);
    ASSERT_TRUE(o.swap_take(k));
    auto pos = std::find(expected_keys.begin(), expected_keys.end(), k) - expected_keys.begin();
    expected_keys[static_cast<std::size_t>(pos)] = expected_keys.back();
    expected_keys.pop_back();
  }
  ASSERT_EQ(o.size(), expected_keys.size());
  for (std::size_t i = 0; i < expected_keys.size(); ++i) {
    ASSERT_EQ(o[i].key, expected_keys[i]);
    ASSERT_EQ(o.index_of(expected_keys[i]), static_cast<std::ptrdiff_t>(i)) << expected_keys[i];
  }
  for (int i = 0; i < kKeys; i += 3) EXPECT_EQ(o.find("key" + std::to_string(i)), nullptr);

  // Replacing keeps positions; appending past the capacity keeps lookups right.
  o.put("key1", Value("one"));
  EXPECT_EQ(o.index_of("key1"), 1);
  for (int i = kKeys; i < 3 * kKeys; ++i) o.put("key" + std::to_string(i), Value(i));
  EXPECT_EQ(*o.find("key1"), Value("one"));
  EXPECT_EQ(*o.find("key5999"), Value(5999));

  Object copy = o;
  Object moved = std::move(o);
  for (const Object* obj : {&copy, &moved}) {
    EXPECT_EQ(*obj->find("key1"), Value("one"));
    EXPECT_EQ(obj->index_of("key4001"), static_cast<std::ptrdiff_t>(expected_keys.size()) + 4001 - kKeys);
  }
  EXPECT_EQ(copy, moved);
}

// Taking many keys out of a large object stays linear overall (a rebuild per removal would take minutes).
TEST(ObjectTest, EmptyingALargeObjectKeyByKey) {
  constexpr int kKeys = 100000;
  Object o;
  for (int i = 0; i < kKeys; ++i) o.append_unchecked("k" + std::to_string(i), Value(i));
  for (int i = 0; i < kKeys; ++i) {
    Value taken;
    ASSERT_TRUE(o.swap_take("k" + std::to_string(i), &taken));
    ASSERT_EQ(taken, Value(i));
  }
  EXPECT_TRUE(o.empty());
}

// Members in input order, keys possibly repeated: each key keeps its first place and its last value, on the
// small path (compared one by one) and on the large one (through the index).
TEST(ObjectTest, FromMembersKeepsFirstPlaceAndLastValue) {
  struct Case {
    std::string keys;      // one letter per member, in input order; the value is the member's input position
    std::string expected;  // key=value in the resulting order
  };
  std::string large_keys;
  std::string large_expected;
  for (char c = 'A'; c <= 'Z'; ++c) large_keys += c;
  large_keys += "aBzA";  // 26 distinct, then a new one, two repeats and another new one
  for (char c = 'A'; c <= 'Z'; ++c) {
    int last = c == 'A' ? 29 : c == 'B' ? 27 : c - 'A';
    large_expected += std::string(1, c) + "=" + std::to_string(last) + " ";
  }
  large_expected += "a=26 z=28 ";
  const Case cases[] = {
      {"", ""},
      {"a", "a=0 "},
      {"aba", "a=2 b=1 "},
      {"aaa", "a=2 "},
      {"abcba", "a=4 b=3 c=2 "},
      {large_keys, large_expected},
  };
  for (const Case& c : cases) {
    std::vector<Member> members;
    for (std::size_t i = 0; i < c.keys.size(); ++i) members.push_back(Member{std::string(1, c.keys[i]), Value(i)});
    Object o(std::move(members));
    std::string got;
    for (const Member& m : o) got += m.key + "=" + to_string(m.value) + " ";
    EXPECT_EQ(got, c.expected) << c.keys;
    for (const Member& m : o) EXPECT_EQ(o.find(m.key), &m.value) << c.keys << " " << m.key;
  }
}

// Objects of the reader's usual capacity share a per-thread store of member arrays: they may be grown,
// copied, read on one thread and freed on another, and outlive the thread that read them (the sanitizer
// build checks that nothing is freed twice, used after its thread ended or left behind).
TEST(ObjectTest, MemberStorageCrossesCapacitiesAndThreads) {
  auto eight = [] {
    std::string text = "{";
    for (int i = 0; i < 8; ++i) text += "\"m" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    text.back() = '}';
    return text;
  };
  std::vector<Value> kept;
  std::thread reader([&] {
    // More objects than the store keeps, all freed here but the ones handed over.
    std::vector<Value> read;
    for (int i = 0; i < 200; ++i) read.push_back(*parse(eight()));
    kept.assign(read.begin(), read.begin() + 3);
  });
  reader.join();
  ASSERT_EQ(kept.size(), 3u);
  Object grown = kept[0].as_object();
  grown.put("m8", Value(8));
  EXPECT_EQ(grown.size(), 9u);
  EXPECT_EQ(kept[1].as_object().size(), 8u);
  EXPECT_EQ(to_string(grown), eight().substr(0, eight().size() - 1) + ",\"m8\":8}");
  EXPECT_TRUE(grown.swap_take("m8"));
  EXPECT_EQ(grown, kept[2].as_object());
  // The last one is freed by a thread that never read anything.
  std::thread freer([last = std::move(kept[2])] { EXPECT_EQ(last.as_object().size(), 8u); });
  freer.join();
  kept.clear();
}

// A thread keeps the member arrays it frees up to the cache's size, the latest first; one more goes back to the
// heap. Observed on a fresh thread, whose cache starts empty.
TEST(ObjectTest, MemberArrayCacheKeepsItsSizeOfArrays) {
  constexpr std::size_t kKept = limits::kCachedMemberBlocks;
  const std::size_t bytes = detail::kCachedMembers * sizeof(Member);
  std::vector<void*> given, taken;
  std::thread owner([&] {
    for (std::size_t i = 0; i < kKept + 1; ++i) given.push_back(detail::take_member_block(bytes));
    for (void* block : given) detail::give_member_block(block);  // the last one is freed
    for (std::size_t i = 0; i < kKept; ++i) taken.push_back(detail::take_member_block(bytes));
    for (void* block : taken) detail::give_member_block(block);
  });
  owner.join();
  ASSERT_EQ(taken.size(), kKept);
  std::vector<void*> kept(given.rbegin() + 1, given.rend());
  EXPECT_EQ(taken, kept) << "the cache gives back exactly the arrays it kept, the latest first";
}

TEST(ObjectTest, EqualityFollowsOrder) {
  EXPECT_EQ(letters("ab"), letters("ab"));
  EXPECT_NE(letters("ab"), letters("ba"));
  EXPECT_NE(letters("ab"), letters("abc"));
}

}  // namespace
}  // namespace norvane::json
