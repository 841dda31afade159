#pragma once
// The content codings of response bodies, decoded here rather than by curl: a transfer paused from inside curl's
// write callback has curl keep everything its own decoder still makes of the bytes it has read, which for brotli
// or zstd can be a gigabyte. Decoded here, one bounded step at a time, a body whose reader is not reading stops
// with at most one step's output made, and curl holds only the encoded bytes it has read.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace norvane::runtime::detail {

// The Accept-Encoding value: every coding decoded here.
inline constexpr std::string_view kDecodedCodings = "deflate, gzip, br, zstd";

// The decoder of one response body: the codings its Content-Encoding names, undone in reverse order. Without
// a coding (or only `identity`) it hands the bytes on as they are.
class ContentDecoder {
 public:
  // The most one step makes.
  static constexpr std::size_t kStepBytes = 64 * 1024;

  // `codings`: the response's Content-Encoding values, in the order they came, each a list with commas.
  explicit ContentDecoder(const std::vector<std::string_view>& codings);
  ContentDecoder(ContentDecoder&&) noexcept;
  ContentDecoder& operator=(ContentDecoder&&) noexcept;
  ~ContentDecoder();

  struct Step {
    std::string_view output;  // valid until the next step
    bool failed = false;
    std::string error;  // when failed: why, in the words an error text quotes
  };
  // Takes what it can of `input` (removing it from the front) and makes at most kStepBytes of output. Call
  // again while pending() or input is left; a failure is final.
  Step step(std::string_view& input);
  // Output may be waiting that needs no more input.
  bool pending() const noexcept;

  struct Stage;

 private:
  std::vector<std::unique_ptr<Stage>> stages_;
  std::string refused_;  // set when the codings cannot be decoded at all: the failure of the first step
};

}  // namespace norvane::runtime::detail
