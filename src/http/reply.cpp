#include "http/reply.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

#include "json/utf8.hpp"
#include "base/ascii.hpp"
#include "base/limits.hpp"
#include "base/secrets.hpp"

namespace norvane {
namespace {

// Header values readable as text: tab and the visible ASCII range, as HTTP libraries' to_str allow.
bool visible_ascii(std::string_view v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

// Whether `lines` joined in some order hold a held secret that no line holds alone.
bool holds_a_split_secret(const std::vector<std::string_view>& lines) {
  if (lines.size() < 2) return false;
  std::vector<std::string> alone;
  for (std::string_view line : lines) alone.push_back(secrets::redacted(line));
  std::vector<std::size_t> order(lines.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  do {
    std::string joined;
    std::string joined_alone;
    for (std::size_t i : order) {
      joined += lines[i];
      joined_alone += alone[i];
    }
    if (secrets::redacted(joined) != joined_alone) return true;
  } while (std::next_permutation(order.begin(), order.end()));
  return false;
}

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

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
  const std::string* x_request_id = headers.first("x-request-id");
  const std::string* plain = headers.first("request-id");
  const bool first = x_request_id && visible_ascii(*x_request_id);
  const std::string* chosen = first ? x_request_id : plain && visible_ascii(*plain) ? plain : nullptr;
  if (!chosen) return std::nullopt;
  // Every line of the two is read as one text with the others, in every order: a held secret may be split over
  // them, and the part shown alone would not be found. An id that holds part of one is no id to show.
  std::vector<std::string_view> lines;
  for (const auto& [name, value] : headers.fields())
    if (ascii::iequals(name, "x-request-id") || ascii::iequals(name, "request-id")) lines.push_back(value);
  if (lines.size() > limits::kMaxRequestIdLines || holds_a_split_secret(lines)) return std::string(kRedactedMarker);
  return secrets::redacted(*chosen);
}

namespace {

// What becomes of a body that fails to decode.
enum class Undecoded { Fails, KeptAsDecoded };

asio::awaitable<Result<HttpReply>> read_reply(std::string_view provider, runtime::HttpResponse response,
                                              Undecoded undecoded) {
  HttpReply reply;
  reply.status = response.status;
  reply.retry_after_secs = retry_after_secs(response.headers);
  reply.request_id = request_id(response.headers);
  runtime::WholeBody body = co_await response.body.read_whole(limits::kMaxReplyBytes);
  if (body.failure && !(body.failure->decode && undecoded == Undecoded::KeptAsDecoded)) {
    runtime::HttpError& error = *body.failure;
    if (error.decode) co_return fail(Error(Error::Decode{provider, std::move(error.message)}));
    co_return fail(Error(Error::Network{provider, std::move(error.message)}));
  }
  reply.body = json::utf8_error(body.bytes) ? json::utf8_lossy(body.bytes) : std::move(body.bytes);
  co_return reply;
}

}  // namespace

asio::awaitable<Result<HttpReply>> http_execute(std::string_view provider, runtime::HttpResponse response) {
  return read_reply(provider, std::move(response), Undecoded::Fails);
}

asio::awaitable<Result<HttpReply>> read_error_reply(std::string_view provider, runtime::HttpResponse response) {
  return read_reply(provider, std::move(response), Undecoded::KeptAsDecoded);
}

}  // namespace norvane
