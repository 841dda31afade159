#include "http.hpp"

#include <charconv>
#include <cstring>

#include "json/utf8.hpp"

namespace norvane {
namespace {

// Header values readable as text: tab and the visible ASCII range, as HTTP libraries' to_str allow.
bool visible_ascii(std::string_view v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Length of the Unicode White_Space character ending at `end` (or starting at `begin`), 0 if none.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the (valid) UTF-8 character starting at p.
char32_t decode_at(const unsigned char* p, std::size_t* len) {
  if (p[0] < 0x80) return *len = 1, p[0];
  if (p[0] < 0xE0) return *len = 2, ((p[0] & 0x1F) << 6) | (p[1] & 0x3F);
  if (p[0] < 0xF0) return *len = 3, ((p[0] & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
  return *len = 4, ((p[0] & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F);
}

// Trims Unicode White_Space from both ends of valid UTF-8 text, in place.
void trim_white_space(std::string& s) {
  auto* b = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t front = 0, back = s.size();
  while (front < back) {
    std::size_t len;
    if (!is_white_space(decode_at(b + front, &len))) break;
    front += len;
  }
  while (back > front) {
    std::size_t at = back - 1;
    while (at > front && (b[at] & 0xC0) == 0x80) --at;
    std::size_t len;
    if (!is_white_space(decode_at(b + at, &len))) break;
    back = at;
  }
  if (back != s.size()) s.resize(back);
  if (front) s.erase(0, front);
}

}  // namespace

std::string Utf8Error::message() const {
  if (error_len)
    return "invalid utf-8 sequence of " + std::to_string(*error_len) + " bytes from index " +
           std::to_string(valid_up_to);
  return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
}

std::optional<Utf8Error> utf8_error(std::string_view bytes) noexcept {
  const std::size_t at = json::utf8_valid_prefix(bytes);
  if (at == bytes.size()) return std::nullopt;
  // The maximal prefix of a well-formed sequence decides the length of the bad one.
  auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + at;
  const std::size_t avail = bytes.size() - at;
  const unsigned char lead = p[0];
  unsigned char lo = 0x80, hi = 0xBF;
  std::size_t need;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return Utf8Error{at, 1};
  }
  for (std::size_t i = 1; i < need; ++i) {
    if (i >= avail) return Utf8Error{at, std::nullopt};
    const unsigned char min = i == 1 ? lo : 0x80, max = i == 1 ? hi : 0xBF;
    if (p[i] < min || p[i] > max) return Utf8Error{at, i};
  }
  return Utf8Error{at, need};  // not reached for input the validator refused
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (auto error = utf8_error(bytes)) {
    out.append(bytes.substr(0, error->valid_up_to));
    out.append("\xEF\xBF\xBD");
    const std::size_t skip = error->error_len ? *error->error_len : bytes.size() - error->valid_up_to;
    bytes.remove_prefix(error->valid_up_to + skip);
  }
  out.append(bytes);
  return out;
}

std::optional<std::uint64_t> retry_after_secs(const runtime::HttpHeaders& headers) {
  const std::string* raw = headers.first("retry-after");
  if (!raw || !visible_ascii(*raw)) return std::nullopt;
  std::string_view v = *raw;
  while (!v.empty() && ascii_space(v.front())) v.remove_prefix(1);
  while (!v.empty() && ascii_space(v.back())) v.remove_suffix(1);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t secs = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), secs);
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return secs;
}

std::optional<std::string> request_id(const runtime::HttpHeaders& headers) {
  for (const char* name : {"x-request-id", "request-id"}) {
    const std::string* v = headers.first(name);
    if (v && visible_ascii(*v)) return *v;
  }
  return std::nullopt;
}

asio::awaitable<Result<HttpReply>> http_execute(std::string_view provider, runtime::HttpResponse response) {
  HttpReply reply;
  reply.status = response.status;
  reply.retry_after_secs = retry_after_secs(response.headers);
  reply.request_id = request_id(response.headers);
  auto body = co_await response.body.read_all();
  if (!body.ok()) co_return fail(Error(Error::Network{provider, std::move(body).error().message}));
  reply.body = utf8_error(*body) ? utf8_lossy(*body) : std::move(*body);
  co_return reply;
}

void SseDecoder::append(std::string_view bytes) {
  // Drop consumed lines before growing, so the buffer stays about one chunk long.
  if (start > 0 && start >= buffer.size() / 2) {
    buffer.erase(0, start);
    start = 0;
  }
  buffer.append(bytes);
}

SseLines sse_read_lines(SseDecoder& d) {
  if (d.done) return std::optional<std::string>();
  for (;;) {
    const char* base = d.buffer.data();
    const std::size_t size = d.buffer.size();
    const void* nl = d.start < size ? std::memchr(base + d.start, '\n', size - d.start) : nullptr;
    if (!nl) {
      d.buffer.erase(0, d.start);  // only the incomplete line stays
      d.start = 0;
      return std::optional<std::string>();
    }
    const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(nl) - base);
    std::string_view line(base + d.start, end - d.start);
    d.start = end + 1;
    if (auto error = utf8_error(line)) return fail(*error);
    if (line.empty() || line == "\r") {
      if (auto event = sse_take_event(d)) return std::optional<std::string>(std::move(*event));
      if (d.done) return std::optional<std::string>();
      continue;
    }
    if (line.back() == '\r') line.remove_suffix(1);
    if (line.size() > 4 && line.starts_with("data:")) {
      if (!d.data.empty()) d.data.push_back('\n');
      std::string_view value = line.substr(5);
      if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      d.data.append(value);
    }
    // Every other line (event, id, retry, comments, unknown fields) is ignored and dispatches nothing.
  }
}

std::optional<std::string> sse_take_event(SseDecoder& d) {
  std::string text = std::move(d.data);
  d.data.clear();
  trim_white_space(text);
  if (text.empty()) return std::nullopt;
  if (d.sentinel && text == *d.sentinel) {
    d.done = true;
    return std::nullopt;
  }
  return text;
}

}  // namespace norvane
