#pragma once
// The codings of response bodies, decoded here rather than by curl: a transfer paused from inside curl's write
// callback has curl keep everything its own decoder still makes of the bytes it has read, which for brotli or zstd
// can be a gigabyte. Decoded here, one bounded step at a time, a body whose reader is not reading stops with at
// most one step's output made, and curl holds only the encoded bytes it has read. Transfer codings (gzip or
// deflate before `chunked`) are decoded here too: curl undoes only the chunked framing once its own decoding is
// off.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/limits.hpp"

namespace norvane::runtime::detail {

// The Accept-Encoding value: every coding decoded here.
inline constexpr std::string_view kDecodedCodings = "deflate, gzip, br, zstd";

// The decoder of one response body: the codings its Content-Encoding names and then those its
// Transfer-Encoding names, undone in reverse order (the transfer codings first). Without a coding (or only
// `identity`) it hands the bytes on as they are.
class ContentDecoder {
 public:
  // `content`: the response's Content-Encoding values, in the order they came, each a list with commas;
  // `transfer`: its Transfer-Encoding values, the same way (`chunked`, which curl undoes, is skipped).
  explicit ContentDecoder(const std::vector<std::string_view>& content,
                          const std::vector<std::string_view>& transfer = {});
  ContentDecoder(ContentDecoder&&) noexcept;
  ContentDecoder& operator=(ContentDecoder&&) noexcept;
  ~ContentDecoder();

  struct Step {
    std::string_view output;  // valid until the next step
    bool failed = false;
    bool in_transfer_coding = false;  // when failed: a transfer coding failed, not a content coding
    bool cut = false;                 // when failed: only cut short, by finish()
    std::string error;  // when failed: why, in the words an error text quotes
  };
  // Takes what it can of `input` (removing it from the front) and makes at most limits::kDecoderStepBytes of
  // output. Call again while pending() or input is left; a failure is final.
  Step step(std::string_view& input);
  // Output may be waiting that needs no more input.
  bool pending() const noexcept;
  // After the body's last byte, once nothing is pending: fails when the data of a coding stopped short of its
  // end (a cut trailer or a partial frame). A body with no byte at all has nothing to check.
  Step finish() const;
  // What the body holds so far is whole: nothing is pending, no coding failed, and every coding that was given a
  // byte has reached its end (a gzip body may still go on with another member). With no coding, always.
  bool at_end() const noexcept;
  // The body has a coding, whose end finish() checks.
  bool has_codings() const noexcept { return !stages_.empty() || !refused_.empty(); }

  struct Stage;

 private:
  std::vector<std::unique_ptr<Stage>> stages_;  // in the order they are undone
  std::string refused_;  // set when the codings cannot be decoded at all: the failure of the first step
  bool refused_in_transfer_ = false;
};

}  // namespace norvane::runtime::detail
