#pragma once
// The failover loops: one request tried over the candidates of its plan, in order, moving on after failures
// worth retrying, under the plan's deadline when there are two or more candidates (the deadline ends the loop
// at its waiting point with DeadlineExceeded and the attempts made before). The whole-reply loop ends with the
// caller's reply; the stream loop commits to the first candidate whose stream yields a first event.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/client.hpp"
#include "errors/error.hpp"
#include "http/sse_pump.hpp"
#include "core/planning.hpp"
#include "protocol/openai_compat/chat_completions/request.hpp"
#include "protocol/openai_compat/chat_completions/response.hpp"

namespace norvane {

// Failures after which the next candidate is tried: network failures and the upstream kinds that another
// provider may not share (rate limits, quota, overload, server errors, authentication, permission, unknown model).
bool retried_when_opening(ErrorKind kind) noexcept;
// Before a stream's first event, a truncated or stalled stream is given up as well.
bool retried_on_first_read(ErrorKind kind) noexcept;

// What one call holds until the last text of its result is made (its error's, or a stream's last chunk's):
// an upstream may echo any secret the call sent into any of them, and the call may outlive its client. The
// client, and with it every secret the client holds (its base_urls' and its proxies' passwords, its keys); and
// each token the call's requests sent, however many refreshes come meanwhile.
struct CallHolds {
  std::shared_ptr<const Client> client;
  std::vector<secrets::Hold> sent;
};

asio::awaitable<Result<protocol::openai_compat::CreateChatCompletionResponse>> failover_reply(
    CallHolds& call, const protocol::openai_compat::CreateChatCompletionRequest& request, FailoverPlan& plan);

// A committed stream: its pump, which hands out the caller's chunks as chat-completions JSON text, and what
// the first read gave before the commit, not yet handed out.
struct OpenedStream {
  std::shared_ptr<SsePump> pump;
  std::optional<StreamItem> first;
  CallHolds held;  // for as long as the stream lives: each read makes a text
};

// `stall_limit_secs`: each upstream read waits at most this long (none: only the HTTP client's total timeout).
asio::awaitable<Result<OpenedStream>> failover_stream(CallHolds& call,
                                                      const protocol::openai_compat::CreateChatCompletionRequest& request,
                                                      FailoverPlan& plan, std::optional<std::uint64_t> stall_limit_secs);

}  // namespace norvane
