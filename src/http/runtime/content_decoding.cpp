#include "http/runtime/content_decoding.hpp"

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <utility>

#include "base/limits.hpp"

namespace norvane::runtime::detail {

namespace {

// What curl said of a corrupt brotli or zstd body; kept, so that a corrupt body reads as it always has.
constexpr std::string_view kBadCoding = "Unrecognized or bad HTTP Content or Transfer-Encoding";
constexpr std::string_view kAfterEnd = "the body goes on after the end of its compressed data";
// A pointer for an empty input or output, which the decoders want valid all the same.
unsigned char nothing = 0;

bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
    return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
  });
}

}  // namespace

// One coding undone. run() takes what it can of `in`, writes at most `cap` bytes to `out` and returns how many;
// a failure sets `error`, after which the stage runs no more (what it made before failing still counts).
struct ContentDecoder::Stage {
  virtual ~Stage() = default;
  virtual std::size_t run(std::string_view& in, char* out, std::size_t cap) = 0;

  std::string error;
  bool failed() const noexcept { return !error.empty(); }
  bool full = false;  // the last run filled its output: more may be waiting inside
  // The output buffer, and the part of it the next stage has not taken yet.
  std::unique_ptr<char[]> buffer;
  std::string_view ready;
};

namespace {

// gzip (a zlib stream is taken too, as curl did) and deflate: zlib-wrapped as the name says, or raw, as many
// servers send it, told apart by the first two bytes.
class Inflate final : public ContentDecoder::Stage {
 public:
  explicit Inflate(bool gzip) : gzip_(gzip) {}
  ~Inflate() override {
    if (started_) inflateEnd(&z_);
  }

  std::size_t run(std::string_view& in, char* out, std::size_t cap) override {
    if (ended_) {
      if (!in.empty()) error = kAfterEnd;
      return 0;
    }
    if (!started_ && !start(in)) return 0;
    z_.next_in = in.empty() ? &nothing : reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(std::min<std::size_t>(in.size(), std::numeric_limits<uInt>::max()));
    z_.next_out = reinterpret_cast<Bytef*>(out);
    z_.avail_out = static_cast<uInt>(cap);
    const uInt offered = z_.avail_in;
    const int rc = inflate(&z_, Z_NO_FLUSH);
    in.remove_prefix(offered - z_.avail_in);
    const std::size_t made = cap - z_.avail_out;
    if (rc == Z_STREAM_END) {
      ended_ = true;
      if (!in.empty()) error = kAfterEnd;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      fail_with_zlib_text();
    }
    return made;
  }

 private:
  // Sets the stream up once the wrapper is known; false while it is not (or failed).
  bool start(std::string_view& in) {
    int window = MAX_WBITS + 32;  // gzip or zlib, by their headers
    unsigned char held = 0;
    bool feed_held = false;
    if (!gzip_) {
      if (in.empty()) return false;
      if (!have_first_ && in.size() < 2) {
        first_ = static_cast<unsigned char>(in[0]);
        have_first_ = true;
        in.remove_prefix(1);
        return false;
      }
      const unsigned cmf = have_first_ ? first_ : static_cast<unsigned char>(in[0]);
      const unsigned flg = static_cast<unsigned char>(have_first_ ? in[0] : in[1]);
      const bool zlib = (cmf & 0x0F) == Z_DEFLATED && (cmf >> 4) + 8 <= MAX_WBITS && ((cmf << 8) | flg) % 31 == 0;
      window = zlib ? MAX_WBITS : -MAX_WBITS;
      held = first_;
      feed_held = have_first_;
    }
    if (inflateInit2(&z_, window) != Z_OK) {
      error = "could not start decoding: out of memory";
      return false;
    }
    started_ = true;
    if (feed_held) {
      // The first byte came on its own; one byte decodes to nothing yet, but may already be wrong.
      unsigned char sink = 0;
      z_.next_in = &held;
      z_.avail_in = 1;
      z_.next_out = &sink;
      z_.avail_out = 1;
      const int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        fail_with_zlib_text();
        return false;
      }
    }
    return true;
  }

  void fail_with_zlib_text() {
    error = z_.msg ? std::string(z_.msg) : std::string("Unknown failure within decompression software.");
  }

  const bool gzip_;
  z_stream z_{};
  bool started_ = false;
  bool ended_ = false;
  bool have_first_ = false;
  unsigned char first_ = 0;
};

class Brotli final : public ContentDecoder::Stage {
 public:
  ~Brotli() override { BrotliDecoderDestroyInstance(state_); }

  std::size_t run(std::string_view& in, char* out, std::size_t cap) override {
    if (ended_) {
      if (!in.empty()) error = kAfterEnd;
      return 0;
    }
    if (!state_ && !(state_ = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr))) {
      error = kBadCoding;
      return 0;
    }
    std::size_t in_left = in.size(), out_left = cap;
    const auto* next_in = in.empty() ? &nothing : reinterpret_cast<const std::uint8_t*>(in.data());
    auto* next_out = reinterpret_cast<std::uint8_t*>(out);
    const auto result = BrotliDecoderDecompressStream(state_, &in_left, &next_in, &out_left, &next_out, nullptr);
    in.remove_prefix(in.size() - in_left);
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      ended_ = true;
      BrotliDecoderDestroyInstance(std::exchange(state_, nullptr));  // its window goes back at once
      if (!in.empty()) error = kAfterEnd;
    } else if (result == BROTLI_DECODER_RESULT_ERROR) {
      error = kBadCoding;
    }
    return cap - out_left;
  }

 private:
  BrotliDecoderState* state_ = nullptr;
  bool ended_ = false;
};

// zstd: frames follow one another until the body ends. A frame may ask for a window of at most
// kMaxZstdWindowBytes, the most an HTTP sender may use.
class Zstd final : public ContentDecoder::Stage {
 public:
  ~Zstd() override { ZSTD_freeDCtx(context_); }

  std::size_t run(std::string_view& in, char* out, std::size_t cap) override {
    if (!context_) {
      context_ = ZSTD_createDCtx();
      static_assert(std::has_single_bit(limits::kMaxZstdWindowBytes));
      constexpr int kWindowLog = std::countr_zero(limits::kMaxZstdWindowBytes);
      if (!context_ || ZSTD_isError(ZSTD_DCtx_setParameter(context_, ZSTD_d_windowLogMax, kWindowLog))) {
        error = kBadCoding;
        return 0;
      }
    }
    ZSTD_inBuffer source{in.empty() ? &nothing : static_cast<const void*>(in.data()), in.size(), 0};
    ZSTD_outBuffer target{out, cap, 0};
    const std::size_t rc = ZSTD_decompressStream(context_, &target, &source);
    in.remove_prefix(source.pos);
    if (ZSTD_isError(rc)) {
      error = ZSTD_getErrorCode(rc) == ZSTD_error_frameParameter_windowTooLarge
                  ? "the zstd window is larger than the limit of " +
                        std::to_string(limits::kMaxZstdWindowBytes) + " bytes"
                  : std::string(kBadCoding);
    }
    return target.pos;
  }

 private:
  ZSTD_DCtx* context_ = nullptr;
};

}  // namespace

ContentDecoder::ContentDecoder(const std::vector<std::string_view>& codings) {
  std::size_t named = 0;
  for (std::string_view list : codings) {
    while (!list.empty()) {
      const auto comma = list.find(',');
      std::string_view name = list.substr(0, comma);
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
      while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
      if (name.empty() || iequal(name, "identity") || iequal(name, "none")) continue;
      ++named;
      std::unique_ptr<Stage> stage;
      if (iequal(name, "gzip") || iequal(name, "x-gzip"))
        stage = std::make_unique<Inflate>(true);
      else if (iequal(name, "deflate"))
        stage = std::make_unique<Inflate>(false);
      else if (iequal(name, "br"))
        stage = std::make_unique<Brotli>();
      else if (iequal(name, "zstd"))
        stage = std::make_unique<Zstd>();
      else if (refused_.empty())
        refused_ = "Unrecognized content encoding type. norvane understands " + std::string(kDecodedCodings) +
                   " content encodings.";
      if (stage) stages_.push_back(std::move(stage));
    }
  }
  if (named > limits::kMaxContentCodings && refused_.empty())
    refused_ = "the body has " + std::to_string(named) + " content codings, more than the " +
               std::to_string(limits::kMaxContentCodings) + " norvane decodes";
  if (!refused_.empty()) stages_.clear();
  // Applied in the order named, so undone from the last.
  std::reverse(stages_.begin(), stages_.end());
}

ContentDecoder::ContentDecoder(ContentDecoder&&) noexcept = default;
ContentDecoder& ContentDecoder::operator=(ContentDecoder&&) noexcept = default;
ContentDecoder::~ContentDecoder() = default;

namespace {

using Stages = std::vector<std::unique_ptr<ContentDecoder::Stage>>;

// Stage `k` could make more from `input` to the first stage and what the stages hold.
bool can_make_more(const Stages& stages, std::size_t k, std::string_view input) {
  for (std::size_t i = k + 1; i-- > 0;) {
    const auto& stage = *stages[i];
    if (stage.failed()) return false;
    if (stage.full) return true;
    if (i > 0 ? !stages[i - 1]->ready.empty() : !input.empty()) return true;
  }
  return false;
}

// The next output of stage `k` (in its buffer; empty when it has nothing to make), running the stages before
// it as it needs their output.
std::string_view pull(Stages& stages, std::size_t k, std::string_view& input) {
  auto& stage = *stages[k];
  std::string_view& in = k == 0 ? input : stages[k - 1]->ready;
  if (!stage.buffer) stage.buffer = std::make_unique<char[]>(ContentDecoder::kStepBytes);
  while (!stage.failed()) {
    if (k > 0 && in.empty() && can_make_more(stages, k - 1, input)) in = pull(stages, k - 1, input);
    const std::size_t offered = in.size();
    const std::size_t made = stage.run(in, stage.buffer.get(), ContentDecoder::kStepBytes);
    stage.full = made == ContentDecoder::kStepBytes;
    if (made > 0) return {stage.buffer.get(), made};
    if (stage.failed()) break;
    if (in.size() == offered && !in.empty()) {
      stage.error = kBadCoding;  // took nothing and made nothing: it never would
      break;
    }
    if (in.empty() && (k == 0 || !can_make_more(stages, k - 1, input))) break;
  }
  return {};
}

}  // namespace

ContentDecoder::Step ContentDecoder::step(std::string_view& input) {
  Step step;
  if (!refused_.empty()) {
    step.failed = true;
    step.error = refused_;
    return step;
  }
  if (stages_.empty()) {
    step.output = input.substr(0, kStepBytes);
    input.remove_prefix(step.output.size());
    return step;
  }
  step.output = pull(stages_, stages_.size() - 1, input);
  if (!step.output.empty()) return step;
  // Nothing more comes out: a stage that failed ends the body, once what it made before is through.
  for (const auto& stage : stages_) {
    if (stage->failed()) {
      step.failed = true;
      step.error = stage->error;
      break;
    }
  }
  return step;
}

bool ContentDecoder::pending() const noexcept {
  if (stages_.empty()) return false;
  for (const auto& stage : stages_)
    if (stage->failed()) return true;  // its failure is still to be told
  return can_make_more(stages_, stages_.size() - 1, {});
}

}  // namespace norvane::runtime::detail
