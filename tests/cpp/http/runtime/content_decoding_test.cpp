// Content codings decoded by the client: every coding and stack of them round trip however the body is split,
// no step makes more than its bound, corrupt bodies fail with their reasons, and bodies far larger than the
// reply limit arrive whole through a reader that takes them at its own pace.
#include "http/runtime/content_decoding.hpp"

#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_provider_process.hpp"
#include "support/gzip_body.hpp"
#include "base/limits.hpp"
#include "base/secrets.hpp"
#include "http/sse_pump.hpp"
#include "http/runtime/http_client.hpp"
#include "http/runtime/runtime.hpp"

namespace norvane {
namespace {

using namespace std::chrono_literals;
using runtime::detail::ContentDecoder;
using testing::FakeProvider;
using testing::hex;

// Expected failure text when a brotli or zstd body does not decode, when bytes that start no frame
// follow a zstd frame, and when a zstd checksum fails; the zlib-based codings fail with zlib's own
// messages instead.
constexpr std::string_view kBad = "Unrecognized or bad HTTP Content or Transfer-Encoding";
// Expected when bytes follow the end of a gzip member, zlib stream or brotli stream and cannot
// begin another member; raw deflate lets up to 4 such bytes pass.
constexpr std::string_view kAfterEnd = "the body goes on after the end of its compressed data";

// -- compressors

// zlib's deflate with `window_bits`: 31 gzip, 15 zlib, -15 raw, of `data` fed `repeat` times and then `tail`;
// unfinished, the stream stops at a byte boundary without its end.
std::string deflate_with(std::string_view data, int window_bits, int repeat = 1, bool finish = true,
                         std::string_view tail = {}) {
  // Zero-initialised so zalloc, zfree and opaque are null, which zlib takes as its default
  // allocators.
  z_stream z{};
  // Level 6 and memLevel 8; only `window_bits` picks the wrapper: 15 + 16 adds the gzip header and
  // CRC-32/ISIZE trailer, and a negative value drops every wrapper.
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out;
  char buffer[1 << 16];
  // Calls deflate until it leaves spare room in `buffer`; a buffer filled to the last byte means
  // more output may be waiting, so it runs again.
  auto pump = [&](int flush) {
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer);
      z.avail_out = sizeof buffer;
      deflate(&z, flush);
      out.append(buffer, sizeof buffer - z.avail_out);
    } while (z.avail_out == 0);
  };
  // Runs `repeat` + 1 times: the first `repeat` passes feed `data` with no flush, the last feeds
  // `tail` with the closing flush; for example, repeat 3 gives data, data, data, tail.
  for (int i = 0; i <= repeat; ++i) {
    const std::string_view piece = i < repeat ? data : tail;
    // zlib's next_in is a non-const pointer unless ZLIB_CONST is defined; deflate only reads
    // through it.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    z.avail_in = static_cast<uInt>(piece.size());
    // Z_SYNC_FLUSH aligns the output to a byte boundary with an empty stored block but writes no
    // final block and no trailer, so a decoder sees a stream that has not ended.
    pump(i < repeat ? Z_NO_FLUSH : finish ? Z_FINISH : Z_SYNC_FLUSH);
  }
  deflateEnd(&z);
  return out;
}
// 31 is a 2^15 window with the gzip wrapper.
std::string gzip(std::string_view data, int repeat = 1, std::string_view tail = {}) {
  return deflate_with(data, 31, repeat, true, tail);
}
// 15 gives the zlib wrapper with its Adler-32 trailer; -15 below gives no wrapper at all.
std::string zlib_wrapped(std::string_view data) { return deflate_with(data, 15); }
std::string raw_deflate(std::string_view data) { return deflate_with(data, -15); }

// Streams at quality 4, feeding pieces in the same order as deflate_with: `data` `repeat` times,
// then `tail` with the finishing operation.
std::string brotli(std::string_view data, int repeat = 1, std::string_view tail = {}) {
  // Null allocator arguments make brotli use malloc and free.
  auto* state = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
  BrotliEncoderSetParameter(state, BROTLI_PARAM_QUALITY, 4);
  std::string out;
  for (int i = 0; i <= repeat; ++i) {
    const std::string_view piece = i < repeat ? data : tail;
    std::size_t in_left = piece.size();
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(piece.data());
    const bool last = i == repeat;
    // Loops while input is left, output is still held, or, on the last piece, until the encoder
    // reports the stream finished.
    do {
      // No output buffer is given, so the encoder keeps its output internally until
      // BrotliEncoderTakeOutput hands it over.
      std::size_t out_left = 0;
      BrotliEncoderCompressStream(state, last ? BROTLI_OPERATION_FINISH : BROTLI_OPERATION_PROCESS, &in_left,
                                  &next_in, &out_left, nullptr, nullptr);
      std::size_t size = 0;
      const std::uint8_t* made = BrotliEncoderTakeOutput(state, &size);
      out.append(reinterpret_cast<const char*>(made), size);
    } while (in_left > 0 || BrotliEncoderHasMoreOutput(state) || (last && !BrotliEncoderIsFinished(state)));
  }
  BrotliEncoderDestroyInstance(state);
  return out;
}

// A brotli stream asking for a window of 2^window_bits - 16 bytes.
std::string brotli_window(std::string_view data, int window_bits) {
  // One-shot compression needs the whole result to fit; the library's bound plus slack covers it,
  // and `size` carries the room in and the written length out.
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 64, '\0');
  std::size_t size = out.size();
  // Quality 1 with lgwin `window_bits`; the tests use 10 and 23, both accepted, and 24, which goes
  // past the decoder's brotli limit.
  EXPECT_TRUE(BrotliEncoderCompress(1, window_bits, BROTLI_MODE_GENERIC, data.size(),
                                    reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// One zstd frame; a window of 2^window_log bytes asked for when given (the content size left out, so that the
// frame cannot ask for less); with a checksum when `checksum`.
std::string zstd(std::string_view data, int window_log = 0, bool checksum = false) {
  // Level 3, with the checksum flag set only on request so that the checksum tests have a trailer
  // to cut or alter.
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 3);
  ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, checksum ? 1 : 0);
  // A window_log of 0 keeps the library's default window.
  if (window_log) {
    ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, window_log);
    // Without the content size in the header, a decoder cannot shrink its window to the data, so
    // the frame declares the full 2^window_log bytes.
    ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
  }
  // Sized to ZSTD_compressBound plus slack so that one buffer takes the whole frame.
  std::string out(ZSTD_compressBound(data.size()) + 64, '\0');
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  ZSTD_outBuffer target{out.data(), out.size(), 0};
  // The first call takes in the input; the loop then ends the frame, and a return of 0 means the
  // frame is flushed entirely.
  ZSTD_compressStream2(c, &target, &in, ZSTD_e_continue);
  while (ZSTD_compressStream2(c, &target, &in, ZSTD_e_end) != 0) {
  }
  ZSTD_freeCCtx(c);
  // `target.pos` is how many bytes the frame took.
  out.resize(target.pos);
  return out;
}

// Text of every event size, varied enough that no coding makes it vanish.
std::string sample(std::size_t size) {
  std::string text;
  // Each event carries a different number, e.g. i = 1 gives "data: {\"n\":7919}\n\n", so the text
  // never shrinks to one repeated run.
  for (int i = 0; text.size() < size; ++i) text += "data: {\"n\":" + std::to_string(i * 7919 % 100003) + "}\n\n";
  // Cuts the last event wherever `size` falls, so the text can end in the middle of an event.
  text.resize(size);
  return text;
}

// -- the decoder on its own

struct Decoded {
  // Everything decoded, including output given before a failure.
  std::string output;
  std::string error;  // the failure, if any
  // Taken from the failing step or from finish: whether the failure lay in a transfer coding.
  bool in_transfer_coding = false;
  // The largest output any single step gave, compared against the step bound.
  std::size_t largest_step = 0;
};

// Decodes `body` given in pieces of `piece` bytes, as curl would offer it, then checks its end.
Decoded decode(const std::vector<std::string_view>& codings, std::string_view body, std::size_t piece,
               const std::vector<std::string_view>& transfer = {}) {
  // Content codings and transfer codings are handed over separately; the tests expect transfer
  // codings to be undone first.
  ContentDecoder decoder(codings, transfer);
  Decoded d;
  // Offers the body in slices of `piece` bytes; the last slice may be shorter.
  for (std::size_t at = 0; at < body.size(); at += piece) {
    std::string_view input = body.substr(at, piece);
    // Keeps stepping while the slice has bytes left or the decoder still holds output; the loop
    // ends only because each step advances `input` past what it took.
    while (!input.empty() || decoder.pending()) {
      auto step = decoder.step(input);
      d.output.append(step.output);
      d.largest_step = std::max(d.largest_step, step.output.size());
      // Returns at once, so `output` holds exactly what came out before the failure, and finish is
      // never called.
      if (step.failed) {
        d.error = step.error;
        d.in_transfer_coding = step.in_transfer_coding;
        return d;
      }
    }
  }
  // Checks that the stream reached its end once the body runs out; a body that stops midway fails
  // here with kCut.
  auto end = decoder.finish();
  d.error = end.error;
  d.in_transfer_coding = end.in_transfer_coding;
  return d;
}

TEST(ContentDecoder, EveryCodingAndStackRoundTripsHoweverTheBodyIsSplit) {
  // 300,000 bytes, big enough to cross many step bounds and zlib's 32 KiB window.
  const std::string text = sample(300'000);
  struct Case {
    const char* name;
    std::vector<std::string_view> codings;
    std::string body;
  };
  // Codings are listed in the order they were applied and are undone from the last; "identity" and
  // "none" are skipped, and names match in any case with spaces around commas ignored.
  const std::vector<Case> cases = {
      {"none", {}, text},
      {"identity", {"identity"}, text},
      {"gzip", {"gzip"}, gzip(text)},
      {"x-gzip, any case", {"X-GZip"}, gzip(text)},
      {"gzip naming a zlib stream", {"gzip"}, zlib_wrapped(text)},
      {"deflate, zlib-wrapped", {"deflate"}, zlib_wrapped(text)},
      {"deflate, raw", {"deflate"}, raw_deflate(text)},
      {"br", {"br"}, brotli(text)},
      {"zstd", {"zstd"}, zstd(text)},
      {"zstd, two frames", {"zstd"}, zstd(text.substr(0, 1000)) + zstd(text.substr(1000))},
      {"zstd at the largest window", {"zstd"}, zstd(text, 23)},
      {"gzip then br, on one line", {" gzip ,br "}, brotli(gzip(text))},
      {"deflate then zstd, on two lines", {"deflate", "zstd"}, zstd(raw_deflate(text))},
      {"identity among others", {"identity, gzip", "none"}, gzip(text)},
      {"five codings", {"gzip, br, zstd", "gzip, x-gzip"}, gzip(gzip(zstd(brotli(gzip(text)))))},
      {"raw deflate with 4 stray bytes after it", {"deflate"}, raw_deflate(text) + "abcd"},
      {"a brotli window of 8 MiB", {"br"}, brotli_window(text, 23)},
      {"a brotli window of 1 KiB", {"br"}, brotli_window(text, 10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Pieces of 1 byte reach every boundary inside a header or trailer, 7 makes boundaries fall
    // off alignment, 16384 is a typical offer, and the last offers the whole body at once.
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{16384}, c.body.size()}) {
      auto d = decode(c.codings, c.body, piece);
      EXPECT_EQ(d.error, "") << "pieces of " << piece;
      EXPECT_TRUE(d.output == text) << "pieces of " << piece << ": " << d.output.size() << " bytes";
      // No step may give more than the step bound, however large the offered slice.
      EXPECT_LE(d.largest_step, limits::kDecoderStepBytes);
    }
  }
}

TEST(ContentDecoder, ABodyThatExpandsAThousandfoldComesOutOneBoundedStepAtATime) {
  // 64 MiB from a few kilobytes: one offer of the whole body still makes a step's worth at a time, taking
  // only what that step needs.
  const std::string zeros(std::size_t{64} << 20, '\0');
  struct Case {
    const char* coding;
    std::string body;
  };
  // Each coding packs the 64 MiB of zeros into a body small enough to be offered whole in one
  // step.
  const std::vector<Case> cases = {{"gzip", gzip(zeros)}, {"br", brotli(zeros)}, {"zstd", zstd(zeros)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.coding);
    ContentDecoder decoder({c.coding});
    std::string_view input = c.body;
    // The whole body goes in at once; the first step must still stop at exactly the step bound.
    auto first = decoder.step(input);
    EXPECT_EQ(first.output.size(), limits::kDecoderStepBytes);
    // After the first step either input is left or output is still held, so that step did not make
    // all of it.
    EXPECT_FALSE(input.empty() && !decoder.pending()) << "the first step made everything";
    std::size_t total = first.output.size(), steps = 1;
    while (!input.empty() || decoder.pending()) {
      auto step = decoder.step(input);
      ASSERT_FALSE(step.failed) << step.error;
      ASSERT_LE(step.output.size(), limits::kDecoderStepBytes);
      total += step.output.size();
      ++steps;
    }
    EXPECT_EQ(total, zeros.size());
    // At least 64 MiB divided by the bound steps are needed, since no step gives more than the
    // bound.
    EXPECT_GE(steps, zeros.size() / limits::kDecoderStepBytes);
  }
}

TEST(ContentDecoder, ACorruptOrUnknownCodingFailsWithItsReasonAfterWhatCameBeforeIt) {
  const std::string text = sample(100'000);
  std::string bad_checksum = gzip(text);
  // The eighth byte from the end is the first byte of the gzip CRC-32, so all the text comes out
  // before the check fails.
  bad_checksum[bad_checksum.size() - 8] ^= 0x7F;
  // The first half flushed to a byte boundary, then a block of the reserved type.
  const std::string half = text.substr(0, 50'000);
  // Everything before the sync flush decodes, so exactly `half` comes out before the bad block
  // fails.
  const std::string midway = deflate_with(half, 31, 1, false) + '\x07';
  // The frame declares a 2^24-byte window, which must fail before any output.
  const std::string window_too_large = zstd(std::string(std::size_t{9} << 20, 'a') + text, 24);
  struct Case {
    const char* name;
    std::vector<std::string_view> codings;
    std::string body;
    std::string error;
    std::size_t output;  // bytes that come out before the failure
  };
  // An unknown coding anywhere in the stack fails before any decoding; six codings count every
  // non-identity name across all lines, e.g. 2 + 3 + 0 + 1 = 6; in "gzip, br" the br stage is
  // undone first and gzip then meets plain text.
  const std::vector<Case> cases = {
      {"not gzip", {"gzip"}, "plain text, not gzip", "incorrect header check", 0},
      {"gzip with its checksum wrong", {"gzip"}, bad_checksum, "incorrect data check", text.size()},
      {"not deflate", {"deflate"}, "plain text, not deflate", "invalid stored block lengths", 0},
      {"not brotli", {"br"}, "plain text, not brotli", std::string(kBad), 0},
      {"not zstd", {"zstd"}, "plain text, not zstd", std::string(kBad), 0},
      {"an unknown coding", {"x-squash"}, "squashed",
       "Unrecognized content encoding type. norvane understands deflate, gzip, br, zstd content encodings.", 0},
      {"an unknown coding among known ones", {"gzip, x-squash"}, gzip(text),
       "Unrecognized content encoding type. norvane understands deflate, gzip, br, zstd content encodings.", 0},
      {"gzip corrupted midway", {"gzip"}, midway, "invalid block type", half.size()},
      {"bytes after a gzip stream", {"gzip"}, gzip(text) + "tail", std::string(kAfterEnd), text.size()},
      {"bytes after a brotli stream", {"br"}, brotli(text) + "tail", std::string(kAfterEnd), text.size()},
      {"bytes after a zstd frame", {"zstd"}, zstd(text) + "tail", std::string(kBad), text.size()},
      {"a zstd window over the limit", {"zstd"}, window_too_large,
       "the zstd window is larger than the limit of " + std::to_string(limits::kMaxZstdWindowBytes) + " bytes", 0},
      {"six codings", {"gzip, gzip", "gzip, gzip, gzip", "identity", "x-gzip"}, gzip(text),
       "the body has 6 content codings, more than the 5 norvane decodes", 0},
      {"a brotli window of 16 MiB", {"br"}, brotli_window(text, 24),
       "the brotli window is larger than the limit of " + std::to_string(limits::kMaxBrotliWindowBytes) + " bytes",
       0},
      {"a corrupt inner coding", {"gzip, br"}, brotli("plain text, not gzip"), "incorrect header check", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same failure and the same output count are expected whether the body comes in 1-byte,
    // 5000-byte or whole slices.
    for (std::size_t piece : {std::size_t{1}, std::size_t{5000}, c.body.size()}) {
      auto d = decode(c.codings, c.body, piece);
      EXPECT_EQ(d.error, c.error) << "pieces of " << piece;
      EXPECT_EQ(d.output.size(), c.output) << "pieces of " << piece;
      // Whatever came out is a prefix of the text, even on failure.
      EXPECT_TRUE(d.output == std::string_view(text).substr(0, d.output.size()));
    }
  }
}

// Reported by finish when the body stops before its compressed stream ends.
constexpr std::string_view kCut = "the body ends before the end of its compressed data";

// Drops the last `bytes` bytes; `bytes` must not exceed the body's size.
std::string cut(std::string body, std::size_t bytes) {
  body.resize(body.size() - bytes);
  return body;
}
// Flips bits of one byte, counted from the end: from_end 1 is the last byte.
std::string altered(std::string body, std::size_t from_end) {
  body[body.size() - from_end] ^= 0x5A;
  return body;
}

TEST(ContentDecoder, EveryCodingIsCheckedToItsEnd) {
  const std::string text = sample(100'000);
  const std::string gz = gzip(text), zl = zlib_wrapped(text), raw = raw_deflate(text), br = brotli(text);
  // With a checksum, so the frame ends in a 4-byte check that can be cut or altered.
  const std::string zs = zstd(text, 0, true);
  const std::string incorrect = "incorrect data check";
  struct Case {
    const char* name;
    std::string_view coding;
    std::string body;
    std::string error;  // "" when the body is whole
    bool all_out;       // every byte of the text comes out before the failure
  };
  // A cut gzip trailer still yields all the text, while a cut brotli or zstd end may hold output
  // back; 3 stray bytes after a zstd frame count as a frame begun (kCut), but "tail" is no frame
  // (kBad); an empty body with a coding is not an error.
  const std::vector<Case> cases = {
      // A cut trailer or a cut stream.
      {"gzip, its last byte cut", "gzip", cut(gz, 1), std::string(kCut), true},
      {"gzip, its length cut", "gzip", cut(gz, 4), std::string(kCut), true},
      {"gzip, cut in half", "gzip", gz.substr(0, gz.size() / 2), std::string(kCut), false},
      {"zlib deflate, its checksum cut", "deflate", cut(zl, 1), std::string(kCut), true},
      {"raw deflate, cut", "deflate", cut(raw, 1), std::string(kCut), false},
      {"brotli, its last byte cut", "br", cut(br, 1), std::string(kCut), false},
      {"zstd, its checksum cut", "zstd", cut(zs, 1), std::string(kCut), false},
      {"zstd, cut in half", "zstd", zs.substr(0, zs.size() / 2), std::string(kCut), false},
      // A check value that fails.
      {"gzip, its checksum altered", "gzip", altered(gz, 8), incorrect, true},
      {"gzip, its length altered", "gzip", altered(gz, 1), "incorrect length check", true},
      {"zlib deflate, its checksum altered", "deflate", altered(zl, 1), incorrect, true},
      {"zstd, its checksum altered", "zstd", altered(zs, 1), std::string(kBad), true},
      // Trailing data, and the start of a frame that never ends.
      {"gzip, one byte after it", "gzip", gz + "x", std::string(kAfterEnd), true},
      {"zlib deflate, one byte after it", "deflate", zl + "x", std::string(kAfterEnd), true},
      {"raw deflate, 4 bytes after it", "deflate", raw + "abcd", "", true},
      {"raw deflate, 5 bytes after it", "deflate", raw + "abcde", std::string(kAfterEnd), true},
      {"brotli, one byte after it", "br", br + "x", std::string(kAfterEnd), true},
      {"zstd, 3 bytes after it", "zstd", zs + zs.substr(0, 3), std::string(kCut), true},
      {"zstd, half a frame after it", "zstd", zs + zs.substr(0, zs.size() / 2), std::string(kCut), true},
      {"zstd, an empty frame after it", "zstd", zs + zstd("", 0, true), "", true},
      {"zstd, bytes that are no frame after it", "zstd", zs + "tail", std::string(kBad), true},
      // Nothing at all: a HEAD reply, or a 204, naming its coding.
      {"gzip, no byte at all", "gzip", "", "", false},
      {"zstd, no byte at all", "zstd", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Keeps the slice size positive, since a slice of 0 would never advance `at`.
    for (std::size_t piece : {std::size_t{1}, std::size_t{3000}, std::max<std::size_t>(c.body.size(), 1)}) {
      auto d = decode({c.coding}, c.body, piece);
      EXPECT_EQ(d.error, c.error) << "pieces of " << piece;
      EXPECT_TRUE(d.output == std::string_view(text).substr(0, d.output.size())) << "pieces of " << piece;
      if (c.all_out) {
        EXPECT_EQ(d.output.size(), text.size()) << "pieces of " << piece;
      }
    }
  }
}

TEST(ContentDecoder, AGzipBodyIsASeriesOfMembers) {
  const std::string text = sample(100'000);
  // Three slices of the text: a is 0 to 30,000, b is the next 50,000, and c is the last 20,000.
  const std::string_view a = std::string_view(text).substr(0, 30'000), b = std::string_view(text).substr(30'000, 50'000),
                         c = std::string_view(text).substr(80'000);
  // `two` is a member of `a` followed by a member of the rest of the text, so together they decode
  // to the whole text.
  const std::string whole = gzip(text), first = gzip(a), two = gzip(a) + gzip(text.substr(30'000));
  // Ten bytes, the length of a fixed gzip header, starting with the gzip magic but naming a method
  // other than deflate.
  const std::string unknown_method = "\x1f\x8b\x07" + std::string(7, '\0');
  struct Case {
    const char* name;
    std::vector<std::string_view> content, transfer;
    std::string body;
    std::string error;   // "" when the body is whole
    std::size_t output;  // bytes of the text that come out
  };
  // After a member, bytes that cannot begin another member fail with kAfterEnd, while a lone magic
  // byte or a bare header could be a member's start and fail with kCut at the end; under "gzip" a
  // zlib stream decodes, but nothing may follow it.
  const std::vector<Case> cases = {
      {"two members", {"gzip"}, {}, two, "", text.size()},
      {"three members", {"gzip"}, {}, gzip(a) + gzip(b) + gzip(c), "", text.size()},
      {"x-gzip, three members", {"x-gzip"}, {}, gzip(a) + gzip(b) + gzip(c), "", text.size()},
      {"an empty member between two", {"gzip"}, {}, gzip(a) + gzip("") + gzip(text.substr(30'000)), "", text.size()},
      {"two members as a transfer coding", {}, {"gzip, chunked"}, two, "", text.size()},
      // What follows a member and is not one.
      {"a member, then a byte", {"gzip"}, {}, whole + "x", std::string(kAfterEnd), text.size()},
      {"a member, then zeros", {"gzip"}, {}, whole + std::string(4, '\0'), std::string(kAfterEnd), text.size()},
      {"a member, then a magic byte and another", {"gzip"}, {}, whole + "\x1fx", std::string(kAfterEnd), text.size()},
      {"a member, then a zlib stream", {"gzip"}, {}, first + zlib_wrapped(text.substr(30'000)), std::string(kAfterEnd),
       a.size()},
      {"a zlib stream, then a gzip member", {"gzip"}, {}, zlib_wrapped(a) + gzip(text.substr(30'000)),
       std::string(kAfterEnd), a.size()},
      {"deflate, then a gzip member", {"deflate"}, {}, zlib_wrapped(a) + gzip(text.substr(30'000)),
       std::string(kAfterEnd), a.size()},
      // A member begun and not ended, or one that is corrupt.
      {"a member, then a magic byte", {"gzip"}, {}, whole + "\x1f", std::string(kCut), text.size()},
      {"a member, then a gzip header", {"gzip"}, {}, whole + first.substr(0, 10), std::string(kCut), text.size()},
      {"a second member cut", {"gzip"}, {}, cut(two, 3), std::string(kCut), text.size()},
      {"a second member with an unknown method", {"gzip"}, {}, whole + unknown_method, "unknown compression method",
       text.size()},
      {"a second member's checksum altered", {"gzip"}, {}, altered(two, 8), "incorrect data check", text.size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Member boundaries must be found whether they fall inside a slice or between slices.
    for (std::size_t piece : {std::size_t{1}, std::size_t{4000}, c.body.size()}) {
      auto d = decode(c.content, c.body, piece, c.transfer);
      EXPECT_EQ(d.error, c.error) << "pieces of " << piece;
      EXPECT_EQ(d.output.size(), c.output) << "pieces of " << piece;
      EXPECT_TRUE(d.output == std::string_view(text).substr(0, d.output.size())) << "pieces of " << piece;
    }
  }
}

// Tests at_end: false while a started coding has not reached its end, after a failure, or for an
// unknown coding, and true for an empty body.
TEST(ContentDecoder, AtItsEndOnceEveryCodingGivenAByteHasEnded) {
  // Whether what has been decoded so far is whole: what a stream past its protocol's end waits for.
  const std::string text = sample(20'000);
  const std::string gz = gzip(text), zs = zstd(text, 0, true);
  struct Case {
    const char* name;
    std::vector<std::string_view> codings;
    std::string body;  // given whole, and decoded as far as it goes
    bool at_end;
  };
  const std::vector<Case> cases = {
      {"no coding", {}, text, true},
      {"gzip, nothing yet", {"gzip"}, "", true},
      {"gzip, whole", {"gzip"}, gz, true},
      {"gzip, its trailer to come", {"gzip"}, cut(gz, 8), false},
      {"gzip, flushed but not finished", {"gzip"}, deflate_with(text, 31, 1, false), false},
      {"gzip, a member and the first byte of the next", {"gzip"}, gz + "\x1f", false},
      {"gzip, two members", {"gzip"}, gz + gz, true},
      {"gzip, failed", {"gzip"}, gz + "x", false},
      {"zstd, a frame whole", {"zstd"}, zs, true},
      {"zstd, its checksum to come", {"zstd"}, cut(zs, 4), false},
      {"br, whole", {"br"}, brotli(text), true},
      {"gzip in gzip, whole", {"gzip, gzip"}, gzip(gz), true},
      {"gzip in gzip, the inner trailer cut", {"gzip, gzip"}, gzip(cut(gz, 2)), false},
      {"an unknown coding", {"x-squash"}, "squashed", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ContentDecoder decoder(c.codings);
    std::string_view input = c.body;
    // Decodes what it is given and stops at the first failure without calling finish, so at_end
    // reports the state as it stands.
    while (!input.empty() || decoder.pending())
      if (decoder.step(input).failed) break;
    EXPECT_EQ(decoder.at_end(), c.at_end);
  }
}

TEST(ContentDecoder, AFailingStageOfAStackIsReportedAsItsOwnFailure) {
  // gzip, gzip, x-gzip: the outermost stream's check value fails after it has handed on all it made.
  const std::string text = sample(20'000);
  const std::string stacked = gzip(gzip(gzip(text)));
  // Alters only the outermost trailer: its last 4 bytes are ISIZE, so from_end 1 to 4 fail the
  // length check, and 5 to 8 hit the CRC-32 and fail the data check.
  for (std::size_t from_end = 1; from_end <= 8; ++from_end) {
    SCOPED_TRACE(from_end);
    auto d = decode({"gzip, gzip, x-gzip"}, altered(stacked, from_end), 1000);
    EXPECT_EQ(d.error, from_end <= 4 ? "incorrect length check" : "incorrect data check");
  }
  // A byte altered anywhere checked fails the body, whichever stage finds it first.
  std::size_t failed = 0;
  // Flips one bit every 7 bytes; each change must fail somewhere in the three stages.
  for (std::size_t at = 10; at < stacked.size(); at += 7) {  // past the header's unchecked time and OS
    std::string body = stacked;
    body[at] ^= 0x01;
    auto d = decode({"gzip, gzip, x-gzip"}, body, 4096);
    failed += d.error.empty() ? 0 : 1;
    if (d.error.empty()) ADD_FAILURE() << "a byte altered at " << at << " went unnoticed";
  }
  // Also fails if the loop never ran because the body was shorter than 11 bytes.
  EXPECT_GT(failed, 0u);
}

TEST(ContentDecoder, TransferCodingsAreUndoneBeforeContentCodings) {
  const std::string text = sample(50'000);
  struct Case {
    const char* name;
    std::vector<std::string_view> content, transfer;
    std::string body;
    std::string error;
    bool in_transfer_coding;
  };
  // "chunked" is neither decoded nor counted here; a failure in a transfer coding sets
  // in_transfer_coding, one in a content coding under it does not; six counts 3 content plus 3
  // transfer gzips.
  const std::vector<Case> cases = {
      {"gzip, chunked", {}, {"gzip, chunked"}, gzip(text), "", false},
      {"deflate, chunked", {}, {"deflate, chunked"}, zlib_wrapped(text), "", false},
      {"chunked alone", {}, {"chunked"}, text, "", false},
      {"over a content coding", {"br"}, {"gzip", "chunked"}, gzip(brotli(text)), "", false},
      {"a transfer coding cut", {}, {"gzip, chunked"}, cut(gzip(text), 2), std::string(kCut), true},
      {"a content coding under it cut", {"gzip"}, {"deflate, chunked"}, zlib_wrapped(cut(gzip(text), 2)),
       std::string(kCut), false},
      {"an unknown transfer coding", {}, {"x-squash, chunked"}, text,
       "Unrecognized content encoding type. norvane understands deflate, gzip, br, zstd content encodings.", true},
      {"six codings, counted together", {"gzip, gzip, gzip"}, {"gzip, gzip, gzip, chunked"}, text,
       "the body has 6 content codings, more than the 5 norvane decodes", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole and 1-byte slices must give the same error and flag.
    for (std::size_t piece : {std::size_t{1}, c.body.size()}) {
      auto d = decode(c.content, c.body, piece, c.transfer);
      EXPECT_EQ(d.error, c.error);
      EXPECT_EQ(d.in_transfer_coding, c.in_transfer_coding);
      if (c.error.empty()) {
        EXPECT_TRUE(d.output == text);
      }
    }
  }
}

// -- through the client

runtime::HttpRequest get(std::string url) {
  // Every other field of the request keeps its default.
  runtime::HttpRequest r;
  r.url = std::move(url);
  return r;
}

// Scripts `body` with `coding` at `path`, in pieces of 64 KiB so that the upstream writes as a stream would.
void script_coded(FakeProvider& fake, const std::string& path, std::string_view coding, std::string_view body) {
  // Builds the JSON list of hex pieces, 64 KiB of the body each, with a comma before every piece
  // but the first.
  std::string pieces;
  for (std::size_t at = 0; at < body.size(); at += 65536)
    pieces += std::string(pieces.empty() ? "" : ",") + R"({"hex": ")" + hex(body.substr(at, 65536)) + R"("})";
  std::string headers = R"([["content-type", "text/event-stream"])";
  // The content-encoding header is added only when a coding is given.
  if (!coding.empty()) headers += R"(, ["content-encoding", ")" + std::string(coding) + R"("])";
  fake.script(path, R"({"headers": )" + headers + R"(], "pieces": [)" + pieces + "]}");
}

// A stream of 256 MiB of events, twice the whole reply's limit, in each coding (identity bodies are held the
// same way, and read past the limit by tests of their own).
constexpr std::size_t kLongStreamBytes = std::size_t{256} << 20;
constexpr std::size_t kBlockBytes = std::size_t{1} << 20;
constexpr std::size_t kEventBytes = 4096;  // a few thousand events a block would keep a sanitized run long

// One MiB of 4 KiB events, each "data: <number>...\n\n".
std::string event_block() {
  // Each event is "data: <i> " padded with 'e' to 4094 bytes plus "\n\n", so 1 MiB holds exactly
  // 256 whole events.
  std::string block;
  for (int i = 0; block.size() < kBlockBytes; ++i) {
    std::string event = "data: " + std::to_string(i) + " ";
    event.resize(kEventBytes - 2, 'e');
    block += event + "\n\n";
  }
  block.resize(kBlockBytes);
  // Makes the block end on a blank line even if its size were not a whole number of events.
  block.replace(kBlockBytes - 2, 2, "\n\n");
  return block;
}

// `block` `n` times, then `tail`, in a coding.
struct Coded {
  // The name sent in the content-encoding header.
  const char* coding;
  // Makes the coded body from a block, a repeat count and a tail.
  std::function<std::string(std::string_view block, int n, std::string_view tail)> compress;
};
const std::vector<Coded>& codings_of_long_streams() {
  // Static, so the list and its lambdas are built once and shared by reference.
  static const std::vector<Coded> all = {
      {"gzip", [](std::string_view b, int n, std::string_view tail) { return gzip(b, n, tail); }},
      {"deflate", [](std::string_view b, int n, std::string_view tail) { return deflate_with(b, 15, n, true, tail); }},
      {"br", [](std::string_view b, int n, std::string_view tail) { return brotli(b, n, tail); }},
      // Frames one after another, each of one block: the same frame repeated.
      {"zstd", [](std::string_view b, int n, std::string_view tail) {
         // zstd of one block is always the same, so one frame is compressed and repeated `n`
         // times, and the tail goes in a frame of its own.
         const std::string frame = zstd(b);
         std::string s;
         for (int i = 0; i < n; ++i) s += frame;
         return s + zstd(tail);
       }},
  };
  return all;
}

// Sent as the tail of every long stream; the pump below is given "[DONE]" as well.
constexpr std::string_view kDone = "data: [DONE]\n\n";

// The long stream in `coding`: made once, for every test that reads it.
const std::string& long_stream(const Coded& c) {
  // Cache keyed by coding name; an empty entry means not made yet, and a compressed body is never
  // empty.
  static std::map<std::string, std::string> made;
  auto& body = made[c.coding];
  // 256 MiB over 1 MiB gives 256 repeats of the block, followed by kDone.
  if (body.empty()) body = c.compress(event_block(), static_cast<int>(kLongStreamBytes / kBlockBytes), kDone);
  return body;
}

TEST(ContentCodings, AStreamTwiceTheReplyLimitIsReadToItsEndInEveryCoding) {
  // The stream must exceed the reply limit, or reading it to its end would prove nothing.
  static_assert(kLongStreamBytes > limits::kMaxReplyBytes);
  const std::string block = event_block();
  auto client = testing::test_http_client(300s);
  for (const auto& c : codings_of_long_streams()) {
    SCOPED_TRACE(c.coding);
    auto& fake = FakeProvider::get();
    script_coded(fake, "/long", c.coding, long_stream(c));
    // Runs the request to completion and yields the response or its error.
    auto response = runtime::block_on(client.send(get(fake.url("/long"))));
    ASSERT_TRUE(response.ok()) << response.error().message;
    std::size_t total = 0, mismatched = 0;
    for (;;) {
      auto read = runtime::block_on(response->body.next_chunk());
      // Any kind other than Bytes ends the read; it must be End, and otherwise the failure's
      // message is shown.
      if (read.kind != runtime::BodyRead::Kind::Bytes) {
        EXPECT_EQ(read.kind, runtime::BodyRead::Kind::End) << read.error.message;
        break;
      }
      // Compares each chunk with the block at the same offset, splitting where a block ends, and
      // skips bytes past kLongStreamBytes (the kDone tail); e.g. total 1,048,000 with a 2,000-byte
      // chunk compares 576 bytes to the block's end, then 1,424 from its start.
      for (std::size_t at = 0; at < read.bytes.size() && total + at < kLongStreamBytes;) {
        const std::size_t offset = (total + at) % kBlockBytes;
        const std::size_t n = std::min(read.bytes.size() - at, kBlockBytes - offset);
        if (std::string_view(read.bytes).substr(at, n) != std::string_view(block).substr(offset, n)) ++mismatched;
        at += n;
      }
      total += read.bytes.size();
    }
    // Every event byte and the closing kDone arrived.
    EXPECT_EQ(total, kLongStreamBytes + kDone.size());
    EXPECT_EQ(mismatched, 0u);
  }
}

TEST(ContentCodings, ACodingIsQuotedRedactedBeforeItIsCut) {
  // A secret the process holds, named by an unknown coding where the quote's limit falls inside it.
  const std::string secret = "sk-live-Q7x9kZq-codings-quote-secret";
  // `held` stays in scope until the test ends.
  const auto held = secrets::hold(secret);
  // (limit - 10) x's plus the 6 bytes of "; key=" reach limit - 4, so the quote's cut falls 4
  // bytes into the secret.
  const std::string coding = std::string(limits::kMaxQuotedCodingBytes - 10, 'x') + "; key=" + secret;
  auto client = testing::test_http_client(30s);
  auto& fake = FakeProvider::get();
  fake.script("/quoted", R"({"headers": [["content-encoding", ")" + coding + R"("]], "body": "squashed"})");
  auto response = runtime::block_on(client.send(get(fake.url("/quoted"))));
  ASSERT_TRUE(response.ok()) << response.error().message;
  // The unknown coding makes reading the body fail, and its message quotes the coding.
  auto body = runtime::block_on(response->body.read_all());
  ASSERT_FALSE(body.ok());
  const std::string& message = body.error().message;
  // Everything before the secret is quoted as it stands.
  EXPECT_TRUE(message.starts_with("the body's content-encoding `" + coding.substr(0, coding.find(secret))))
      << message;
  // The limit falls 4 bytes into where the secret stood: there the marker stands, cut, never the secret.
  const std::string quoted_end = "; key=" + std::string(kRedactedMarker).substr(0, 4) + "`";
  EXPECT_NE(message.find(quoted_end), std::string::npos) << message;
  // Not even the secret's first 4 bytes, the part that fits before the limit, may appear.
  EXPECT_EQ(message.find(secret.substr(0, 4)), std::string::npos) << message;
}

// Hands each event's text to the reader as it is.
class TextHandler final : public SseEventHandler {
 public:
  // Each event becomes one item holding a copy of its data; the flag beside it is left false.
  EventOutcome on_event(std::string_view data) override { return {StreamItem(std::optional<std::string>(data)), false}; }
};

TEST(ContentCodings, EveryEventOfALongCompressedStreamReachesItsReader) {
  // The pump holds what its reader has not taken and the transfer pauses meanwhile: through a reader that
  // takes one event at a time, every event of 256 MiB arrives, in order.
  const int blocks = static_cast<int>(kLongStreamBytes / kBlockBytes);
  const std::size_t events_per_block = kBlockBytes / kEventBytes;
  auto client = testing::test_http_client(300s);
  for (const auto& c : codings_of_long_streams()) {
    SCOPED_TRACE(c.coding);
    auto& fake = FakeProvider::get();
    script_coded(fake, "/events", c.coding, long_stream(c));
    auto response = runtime::block_on(client.send(get(fake.url("/events"))));
    ASSERT_TRUE(response.ok()) << response.error().message;
    // The response body moves into the pump, which yields items one at a time through next.
    auto pump = SsePump::start(std::move(response->body), std::make_unique<TextHandler>(), "prov", "[DONE]",
                               std::nullopt);
    std::size_t events = 0, out_of_order = 0;
    for (;;) {
      auto item = runtime::block_on(pump->next());
      ASSERT_TRUE(item.ok()) << item.error().fmt() << " after " << events << " events";
      // An empty item marks the end of the stream.
      if (!*item) break;
      // Every block numbers its events from 0, so event 300 must start with "44 " (300 % 256 =
      // 44).
      const std::string expected = std::to_string(events % events_per_block) + " ";
      if (!(*item)->starts_with(expected)) ++out_of_order;
      ++events;
    }
    // 65,536 events; the closing [DONE] is not counted.
    EXPECT_EQ(events, events_per_block * blocks);
    EXPECT_EQ(out_of_order, 0u);
  }
}

}  // namespace
}  // namespace norvane
