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

#include "base/ascii.hpp"
#include "base/limits.hpp"

namespace norvane::runtime::detail {

using ascii::iequals;

namespace {

// What curl said of a corrupt brotli or zstd body; kept, so that a corrupt body reads as it always has.
constexpr std::string_view kBadCoding = "Unrecognized or bad HTTP Content or Transfer-Encoding";
constexpr std::string_view kAfterEnd = "the body goes on after the end of its compressed data";
constexpr std::string_view kCut = "the body ends before the end of its compressed data";
// A pointer for an empty input or output, which the decoders want valid all the same.
unsigned char nothing = 0;

}  // namespace

// One coding undone. run() takes what it can of `in`, writes at most `cap` bytes to `out` and returns how many;
// a failure sets `error`, after which the stage runs no more (what it made before failing still counts).
struct ContentDecoder::Stage {
  virtual ~Stage() = default;
  virtual std::size_t run(std::string_view& in, char* out, std::size_t cap) = 0;

  // Its data has reached its end: a body that stops before fails (ContentDecoder::finish).
  virtual bool ended() const noexcept = 0;

  std::string error;
  bool failed() const noexcept { return !error.empty(); }
  bool fed = false;       // it has been given a byte: a stage never given one has nothing to end
  bool transfer = false;  // undoes a transfer coding
  bool full = false;      // the last run filled its output: more may be waiting inside
  // The output buffer, and the part of it the next stage has not taken yet.
  std::unique_ptr<char[]> buffer;
  std::string_view ready;
};

namespace {

// gzip (a zlib stream is taken too, as curl did) and deflate: zlib-wrapped as the name says, or raw, as many
// servers send it, told apart by the first two bytes. A gzip body is a series of members (RFC 1952), decoded as one
// body; what follows a member's end must begin another. Raw deflate has no check value of its own; up to
// kRawDeflateStrayBytes after its end are let go (some servers append a zlib checksum to it, which curl allows).
class Inflate final : public ContentDecoder::Stage {
 public:
  explicit Inflate(bool gzip) : gzip_(gzip) {}
  ~Inflate() override {
    if (started_) inflateEnd(&z_);
  }

  std::size_t run(std::string_view& in, char* out, std::size_t cap) override {
    if (ended_ && !begin_next_member(in)) return 0;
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
      ended_ = true;  // what follows is looked at by the next run
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      fail_with_zlib_text();
    }
    return made;
  }

  // A gzip magic byte held after a member's end has begun another member, which has not ended.
  bool ended() const noexcept override { return ended_ && !magic_held_; }

 private:
  static constexpr std::size_t kRawDeflateStrayBytes = 4;
  static constexpr unsigned char kGzipMagic[2] = {0x1f, 0x8b};

  // After the end of the stream: true when `in` begins the next gzip member, the stream then set up for it.
  // Anything else fails, but for raw deflate's few stray bytes. The first magic byte, arriving alone, is held.
  bool begin_next_member(std::string_view& in) {
    if (in.empty()) return false;
    if (!gzip_members_) {
      after_end(in);
      return false;
    }
    if (!magic_held_) {
      if (static_cast<unsigned char>(in[0]) != kGzipMagic[0]) {
        error = kAfterEnd;
        return false;
      }
      in.remove_prefix(1);
      magic_held_ = true;
      if (in.empty()) return false;
    }
    if (static_cast<unsigned char>(in[0]) != kGzipMagic[1]) {
      error = kAfterEnd;
      return false;
    }
    magic_held_ = false;
    ended_ = false;
    // The same window and wrapper as the member before, kept allocated.
    if (inflateReset(&z_) != Z_OK) {
      fail_with_zlib_text();
      return false;
    }
    return feed_one(kGzipMagic[0]);
  }

  void after_end(std::string_view& in) {
    stray_ += in.size();
    in = {};
    if (!raw_ || stray_ > kRawDeflateStrayBytes) error = kAfterEnd;
  }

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
      raw_ = !zlib;
      held = first_;
      feed_held = have_first_;
    } else {
      if (in.empty()) return false;
      // A zlib stream never begins with gzip's first magic byte: only a gzip body is a series of members.
      gzip_members_ = static_cast<unsigned char>(in[0]) == kGzipMagic[0];
    }
    if (inflateInit2(&z_, window) != Z_OK) {
      error = "could not start decoding: out of memory";
      return false;
    }
    started_ = true;
    // The first byte came on its own; one byte decodes to nothing yet, but may already be wrong.
    return !feed_held || feed_one(held);
  }

  // Gives the stream one byte held back; false (and failed) when it is already wrong.
  bool feed_one(unsigned char byte) {
    unsigned char sink = 0;
    z_.next_in = &byte;
    z_.avail_in = 1;
    z_.next_out = &sink;
    z_.avail_out = 1;
    const int rc = inflate(&z_, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      fail_with_zlib_text();
      return false;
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
  bool raw_ = false;
  bool gzip_members_ = false;  // a gzip stream: another member may follow its end
  bool magic_held_ = false;    // after an end, the first byte of the next member
  unsigned char first_ = 0;
  std::size_t stray_ = 0;  // bytes after the end
};

// brotli: the window its stream header asks for is read first, and one over kMaxBrotliWindowBytes is refused
// before a decoder is made (the library has no limit of its own short of the format's 16 MiB).
class Brotli final : public ContentDecoder::Stage {
 public:
  ~Brotli() override { BrotliDecoderDestroyInstance(state_); }

  std::size_t run(std::string_view& in, char* out, std::size_t cap) override {
    if (ended_) {
      if (!in.empty()) error = kAfterEnd;
      return 0;
    }
    if (!state_) {
      if (in.empty()) return 0;
      if (const auto window = window_bytes(static_cast<unsigned char>(in[0]));
          window > limits::kMaxBrotliWindowBytes) {
        error = "the brotli window is larger than the limit of " + std::to_string(limits::kMaxBrotliWindowBytes) +
                " bytes";
        return 0;
      }
      if (!(state_ = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr))) {
        error = kBadCoding;
        return 0;
      }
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

  bool ended() const noexcept override { return ended_; }

  // The window the stream header starting with `first` asks for: (1 << WBITS) - 16, WBITS in the lowest 1, 4 or
  // 7 bits. The large-window form (not decoded here) and the reserved value are left to the decoder to refuse.
  static std::size_t window_bytes(unsigned char first) noexcept {
    unsigned bits = 16;
    if (first & 1) {
      if (const unsigned n = (first >> 1) & 7; n != 0) {
        bits = 17 + n;
      } else {
        const unsigned m = (first >> 4) & 7;
        bits = m == 0 ? 17 : m == 1 ? 0 : 8 + m;
      }
    }
    return bits == 0 ? 0 : (std::size_t{1} << bits) - 16;
  }

 private:
  BrotliDecoderState* state_ = nullptr;
  bool ended_ = false;
};

// zstd: frames follow one another until the body ends, which must be at the end of one. A frame may ask for a
// window of at most kMaxZstdWindowBytes, the most an HTTP sender may use.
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
    // What a failing call made is lost (libzstd reports no position with an error): a check value that fails
    // must find nothing of the frame's output still to be handed on. So a call that filled its output is
    // followed by one that only flushes, and each call is offered no more than libzstd's hint, which ends
    // before the next block (or the check value) once the one before it is in.
    std::size_t made = 0;
    if (flushing_) {
      std::string_view none;
      made = decompress(none, out, cap);
      if (made > 0 || failed()) return made;
    }
    std::string_view offered = in.substr(0, hint_);
    const std::size_t size = offered.size();
    made = decompress(offered, out, cap);
    in.remove_prefix(size - offered.size());
    return made;
  }

  bool ended() const noexcept override { return !in_frame_; }

 private:
  // One call of libzstd: takes what it can of `in`, returns what it made.
  std::size_t decompress(std::string_view& in, char* out, std::size_t cap) {
    ZSTD_inBuffer source{in.empty() ? &nothing : static_cast<const void*>(in.data()), in.size(), 0};
    ZSTD_outBuffer target{out, cap, 0};
    const std::size_t rc = ZSTD_decompressStream(context_, &target, &source);
    in.remove_prefix(source.pos);
    if (ZSTD_isError(rc)) {
      error = ZSTD_getErrorCode(rc) == ZSTD_error_frameParameter_windowTooLarge
                  ? "the zstd window is larger than the limit of " +
                        std::to_string(limits::kMaxZstdWindowBytes) + " bytes"
                  : std::string(kBadCoding);
      return 0;
    }
    // A call that moved nothing says nothing of where the body stands.
    if (source.pos > 0 || target.pos > 0) in_frame_ = rc != 0;
    flushing_ = target.pos == cap;
    hint_ = rc != 0 ? rc : kFrameStart;
    return target.pos;
  }

  // Offered of a frame not yet begun: the shortest frame header (libzstd's hints take over from there).
  static constexpr std::size_t kFrameStart = 6;

  ZSTD_DCtx* context_ = nullptr;
  bool in_frame_ = false;  // a frame has begun and not ended
  bool flushing_ = false;  // the last call filled its output: more of it may wait inside
  std::size_t hint_ = kFrameStart;  // the most the next call is offered
};

}  // namespace

ContentDecoder::ContentDecoder(const std::vector<std::string_view>& content,
                               const std::vector<std::string_view>& transfer) {
  std::size_t named = 0, content_named = 0;
  auto add = [&](std::string_view list, bool in_transfer) {
    while (!list.empty()) {
      const auto comma = list.find(',');
      std::string_view name = list.substr(0, comma);
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
      while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
      if (name.empty() || iequals(name, "identity") || iequals(name, "none")) continue;
      if (in_transfer && iequals(name, "chunked")) continue;  // curl's to undo
      ++named;
      if (!in_transfer) ++content_named;
      std::unique_ptr<Stage> stage;
      if (iequals(name, "gzip") || iequals(name, "x-gzip"))
        stage = std::make_unique<Inflate>(true);
      else if (iequals(name, "deflate"))
        stage = std::make_unique<Inflate>(false);
      else if (iequals(name, "br"))
        stage = std::make_unique<Brotli>();
      else if (iequals(name, "zstd"))
        stage = std::make_unique<Zstd>();
      else if (refused_.empty()) {
        refused_ = "Unrecognized content encoding type. norvane understands " + std::string(kDecodedCodings) +
                   " content encodings.";
        refused_in_transfer_ = in_transfer;
      }
      if (stage) {
        stage->transfer = in_transfer;
        stages_.push_back(std::move(stage));
      }
    }
  };
  // In the order applied: the content codings make the representation, the transfer codings are laid over it.
  for (std::string_view list : content) add(list, false);
  for (std::string_view list : transfer) add(list, true);
  if (named > limits::kMaxContentCodings && refused_.empty()) {
    refused_ = "the body has " + std::to_string(named) + " content codings, more than the " +
               std::to_string(limits::kMaxContentCodings) + " norvane decodes";
    refused_in_transfer_ = content_named == 0;
  }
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
  if (!stage.buffer) stage.buffer = std::make_unique<char[]>(limits::kDecoderStepBytes);
  while (!stage.failed()) {
    if (k > 0 && in.empty() && can_make_more(stages, k - 1, input)) in = pull(stages, k - 1, input);
    const std::size_t offered = in.size();
    stage.fed = stage.fed || offered > 0;
    const std::size_t made = stage.run(in, stage.buffer.get(), limits::kDecoderStepBytes);
    stage.full = made == limits::kDecoderStepBytes;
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

namespace {

ContentDecoder::Step failure_of(const ContentDecoder::Stage& stage, std::string_view error) {
  ContentDecoder::Step step;
  step.failed = true;
  step.in_transfer_coding = stage.transfer;
  step.error = error;
  return step;
}

}  // namespace

ContentDecoder::Step ContentDecoder::step(std::string_view& input) {
  Step step;
  if (!refused_.empty()) {
    step.failed = true;
    step.in_transfer_coding = refused_in_transfer_;
    step.error = refused_;
    return step;
  }
  if (stages_.empty()) {
    step.output = input.substr(0, limits::kDecoderStepBytes);
    input.remove_prefix(step.output.size());
    return step;
  }
  step.output = pull(stages_, stages_.size() - 1, input);
  if (!step.output.empty()) return step;
  // Nothing more comes out: a stage that failed ends the body, once what it made before is through. The first
  // undone is named: what failed after it may have failed on its output.
  for (const auto& stage : stages_)
    if (stage->failed()) return failure_of(*stage, stage->error);
  return step;
}

ContentDecoder::Step ContentDecoder::finish() const {
  for (const auto& stage : stages_) {
    if (stage->failed()) return failure_of(*stage, stage->error);
    if (stage->fed && !stage->ended()) {
      Step cut = failure_of(*stage, kCut);
      cut.cut = true;
      return cut;
    }
  }
  return {};
}

bool ContentDecoder::at_end() const noexcept {
  if (!refused_.empty() || pending()) return false;
  for (const auto& stage : stages_)
    if (stage->fed && !stage->ended()) return false;
  return true;
}

bool ContentDecoder::pending() const noexcept {
  if (stages_.empty()) return false;
  for (const auto& stage : stages_)
    if (stage->failed()) return true;  // its failure is still to be told
  return can_make_more(stages_, stages_.size() - 1, {});
}

}  // namespace norvane::runtime::detail
