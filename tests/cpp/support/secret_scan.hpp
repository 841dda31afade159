#pragma once
// The credential tests' guard against leaks: every log event emitted during a test, and every error text the
// test hands to `seen`, is searched for the secrets the test used. A test whose fixture derives from
// SecretScanTest fails if any secret shows up.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"
#include "base/log.hpp"
#include "support/capturing_sink.hpp"

namespace norvane::testing {

class SecretScanTest : public ::testing::Test {
 protected:
  // Registers a secret the test is about to use, and returns it.
  std::string secret(std::string value) {
    secrets_.push_back(value);
    return value;
  }

  // Records an error's text (and returns the error) so it is scanned at the end of the test.
  const Error& seen(const Error& error) {
    texts_.push_back(error.fmt());
    texts_.push_back(openai_error_json(error));
    return error;
  }
  void seen_text(std::string text) { texts_.push_back(std::move(text)); }

  std::vector<log::Event> events() const { return sink_.events(); }

  void TearDown() override {
    std::vector<std::string> texts = texts_;
    for (const auto& event : sink_.events()) {
      texts.push_back(event.message);
      for (const auto& field : event.fields) texts.push_back(field.value);
    }
    for (const auto& s : secrets_) {
      for (const auto& text : texts) EXPECT_EQ(text.find(s), std::string::npos) << "a secret leaked into: " << text;
    }
  }

 private:
  CapturingSink sink_;
  std::vector<std::string> secrets_;
  std::vector<std::string> texts_;
};

}  // namespace norvane::testing
