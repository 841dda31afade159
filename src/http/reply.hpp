#pragma once
// Reading one received reply whole: its status, the headers the failover loops use, and its body.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "errors/error.hpp"
#include "base/result.hpp"
#include "http/runtime/http_client.hpp"

namespace norvane {

// One upstream reply, read whole.
struct HttpReply {
  std::uint16_t status = 0;
  std::optional<std::uint64_t> retry_after_secs;  // whole seconds from `retry-after`
  std::optional<std::string> request_id;          // `x-request-id`, else `request-id` (see request_id)
  std::string body;                               // UTF-8, each invalid sequence replaced by U+FFFD
};

// Reads the status, the retry-after and request-id headers and the whole body of a received response. It
// fails with Network for `provider` when the body cannot be read, and with Decode when its content coding is
// corrupt or it is larger than limits::kMaxReplyBytes once decoded (the transfer is then ended and its connection
// closed).
asio::awaitable<Result<HttpReply>> http_execute(std::string_view provider, runtime::HttpResponse response);
// The same for an error reply, which its status judges: a body that fails to decode (corrupt, cut, going on
// after its end, in a coding not known) is kept as far as it decoded, and one over the limit not at all, so that
// the reply keeps the kind, retry-after and failover of its status. Only a body that cannot be read fails
// (Network).
asio::awaitable<Result<HttpReply>> read_error_reply(std::string_view provider, runtime::HttpResponse response);

// The header rules of http_execute, on their own.
std::optional<std::uint64_t> retry_after_secs(const runtime::HttpHeaders& headers);
// The request id, `x-request-id`, else `request-id`, with the held secrets redacted, and `[REDACTED]` whole when
// the two joined (either way round) hold a held secret that neither holds alone: a part of one would show.
// Redacted here, as it is read, since it is chosen here.
std::optional<std::string> request_id(const runtime::HttpHeaders& headers);

}  // namespace norvane
