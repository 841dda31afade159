#pragma once
// Coded bodies for tests that script them on the fake provider: a gzip member in two parts (so that a test can send
// its end late, or never), and bytes in the hex form the fake's `hex` and `body_hex` take.
#include <zlib.h>

#include <string>
#include <string_view>

namespace norvane::testing {

// `text` as one gzip member: flushed to a byte boundary, every byte of the text decodable from it, then the rest
// of the member (its last block and its trailer).
struct GzipMember {
  std::string flushed, rest;
  std::string whole() const { return flushed + rest; }
};

inline GzipMember gzip_member(std::string_view text) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  auto run = [&z](std::string_view in, int flush) {
    std::string out(deflateBound(&z, static_cast<uLong>(in.size())) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, flush);
    out.resize(out.size() - z.avail_out);
    return out;
  };
  GzipMember member;
  member.flushed = run(text, Z_SYNC_FLUSH);
  member.rest = run("", Z_FINISH);
  deflateEnd(&z);
  return member;
}

inline std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

}  // namespace norvane::testing
