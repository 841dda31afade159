/*
 * Checks that intern keeps one stored copy of each distinct text and gives every caller a view of
 * that copy. Pointer equality shows that equal texts share storage and different texts do not,
 * both for sequential calls and for eight threads interning the same text at once.
 */
#include "roster/registry/interning.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace norvane::registry {
namespace {

TEST(Intern, ReturnsOneStoredCopyPerText) {
  std::string a = "intern-test-provider";
  std::string_view first = intern(a);
  a[0] = 'X';  // the stored copy does not alias the caller's text
  EXPECT_EQ(first, "intern-test-provider");
  // A fresh temporary with equal text must come back as the same stored bytes, so the comparison
  // is on data() and not on content.
  EXPECT_EQ(intern("intern-test-provider").data(), first.data());
  EXPECT_NE(intern("intern-test-other").data(), first.data());
}

TEST(Intern, ConcurrentCallersShareTheCopy) {
  std::vector<const char*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&seen, i] { seen[i] = intern(std::string("intern-race")).data(); });
  for (auto& t : threads) t.join();
  for (const char* p : seen) EXPECT_EQ(p, seen[0]);
}

}  // namespace
}  // namespace norvane::registry
