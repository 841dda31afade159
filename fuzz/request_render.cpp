// Reads arbitrary bytes as a caller's chat-completions request and turns it into the upstream body for each
// adapter, as a failover candidate does.
//
// OpenAI-compatible: rendering the neutral request fails only with a not-implemented refusal; otherwise the
// body is the caller's request with the candidate's model, without `models` and with `stream` only when true;
// the adapter, as the failover loops call it, gives that same body, and a later candidate served from the
// request's render memo gets it with its own model. The copying and the moving renderer agree.
// Anthropic: a refusal of an unmapped field is InvalidInput, a rendering failure NotImplemented or
// InvalidInput, and the adapter (which reads the request without the chat-completions copies) answers the same; a rendered request names the candidate's model, its value writer agrees with its text writer,
// and its body reads back as a messages request to the same value. The caller's request itself writes back to
// text that reads again to the same value.
//
// Input: one flag byte (bit 0: the roster gives the model an output ceiling), then the request.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "gateway/adapter.hpp"
#include "gateway/anthropic/api/messages/refusal.hpp"
#include "gateway/anthropic/api/messages/render.hpp"
#include "gateway/openai_compat/api/chat_completions/render.hpp"
#include "gateway/openai_compat/api/chat_completions/request.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "protocol/anthropic/messages/messages_request.hpp"
#include "protocol/openai_compat/chat_completions/request.hpp"
#include "support.hpp"

namespace {

using norvane::ErrorKind;
using norvane::protocol::anthropic::MessagesRequest;
using norvane::protocol::openai_compat::CreateChatCompletionRequest;
namespace fz = norvane::fuzz;
namespace json = norvane::json;
namespace oa_gw = norvane::gateway::openai_compat;
namespace an_gw = norvane::gateway::anthropic;

// Upstream names that need escaping, so the memo's splice of the model is exercised.
constexpr std::string_view kUpstreamModel = "vendor/model \"x\" \\ é";
constexpr std::string_view kOtherModel = "other\n\"model\"";

auto parse_request = [](std::string_view t) { return CreateChatCompletionRequest::parse(t); };
auto write_request = [](const CreateChatCompletionRequest& r) {
  std::string out;
  CreateChatCompletionRequest::write_json(r, out);
  return out;
};

bool same_value(std::string_view a, std::string_view b) {
  auto x = json::parse(a);
  auto y = json::parse(b);
  fz::require(x && y, "the library wrote text that is not JSON");
  return fz::same_json(*x, *y);
}

// `settled(text)`: the text as the library writes it once read again. Where the input named a key twice, a
// part read from it may be kept whole where its written text, naming the key once, reads as a declared variant;
// the rendered body follows that second reading.
template <class Settle>
void check_openai_compat(const CreateChatCompletionRequest& caller, Settle settled) {
  auto neutral = oa_gw::request_from_wire(CreateChatCompletionRequest::clone(caller), std::string(kUpstreamModel));
  auto copied = oa_gw::render_openai_compat_request(neutral, "openrouter");
  auto moved = oa_gw::render_openai_compat_request(std::move(neutral), "openrouter");
  fz::require(copied.ok() == moved.ok(), "the copying and the moving renderer disagree on refusing");
  if (!copied) {
    fz::require(copied.error().kind() == ErrorKind::NotImplemented, "rendering failed other than by a refusal",
                copied.error().fmt());
    fz::require_same(moved.error().fmt(), copied.error().fmt(), "the two renderers refuse differently");
    // The adapter writes most requests straight back without the neutral request: it must refuse all the same.
    norvane::gateway::RenderMemo memo;
    const norvane::gateway::UpstreamTarget target{nullptr, "", nullptr, "openrouter", kUpstreamModel, std::nullopt, {}};
    auto adapted = norvane::gateway::adapter_for(norvane::protocol::openai_compat::kProtocol).render(caller, target, memo);
    fz::require(!adapted.ok(), "the adapter rendered what the renderer refused");
    fz::require_same(adapted.error().fmt(), copied.error().fmt(), "the adapter refuses otherwise than the renderer");
    return;
  }
  const std::string body = write_request(*copied);
  fz::require_same(write_request(*moved), body, "the copying and the moving renderer give different bodies");

  auto expected_request = CreateChatCompletionRequest::clone(caller);
  expected_request.model = std::string(kUpstreamModel);
  expected_request.models.reset();
  if (expected_request.stream != true) expected_request.stream.reset();
  // As JSON values: the way through the neutral request may move undeclared members of a tagged union (its
  // `type` is taken out by swapping), which the caller's own record, written directly, keeps where they were.
  const std::string expected = settled(write_request(expected_request));
  if (!same_value(body, expected))
    fz::fault("the rendered body is not the caller's request", body + "\n  vs\n" + expected);

  // The failover loops' way: the adapter renders the first candidate in full and keeps the body in the memo;
  // a later candidate takes that body with its own model.
  const auto& adapter = norvane::gateway::adapter_for(norvane::protocol::openai_compat::kProtocol);
  norvane::gateway::RenderMemo memo;
  norvane::gateway::UpstreamTarget target{nullptr, "", nullptr, "openrouter", kUpstreamModel, std::nullopt, {}};
  auto first = adapter.render(caller, target, memo);
  fz::require(first.ok(), "the adapter refused what the renderer rendered", first ? "" : first.error().fmt());
  fz::require_same(first->text, body, "the adapter's body differs from the rendered one");
  fz::require(first->stream == (copied->stream == true), "the adapter's stream flag is wrong");

  target.upstream_model = kOtherModel;
  target.provider = "groq";
  auto later = adapter.render(caller, target, memo);
  fz::require(later.ok(), "a later candidate was refused", later ? "" : later.error().fmt());
  expected_request.model = std::string(kOtherModel);
  if (!same_value(later->text, settled(write_request(expected_request))))
    fz::fault("a later candidate's body is not the caller's request with its model", later->text);
  fz::require(later->stream == first->stream, "a later candidate's stream flag differs");
}

void check_anthropic(const CreateChatCompletionRequest& caller, std::optional<std::uint32_t> ceiling) {
  // The adapter reads the request without the chat-completions copies; it answers as the full reading does.
  norvane::gateway::RenderMemo memo;
  const norvane::gateway::UpstreamTarget target{nullptr, "", nullptr, "anthropic", "claude-model", ceiling, {}};
  auto adapted = norvane::gateway::adapter_for(norvane::protocol::anthropic::kProtocol).render(caller, target, memo);

  auto neutral = oa_gw::request_from_wire(CreateChatCompletionRequest::clone(caller), "claude-model");
  if (auto refused = an_gw::refuse_unmapped_openai_fields(neutral); !refused) {
    fz::require(refused.error().kind() == ErrorKind::InvalidInput, "an unmapped field refused with a wrong kind",
                refused.error().fmt());
    fz::require(!adapted && adapted.error().fmt() == refused.error().fmt(), "the adapter refuses differently");
    return;
  }
  auto rendered = an_gw::render_anthropic_request(neutral, "anthropic", ceiling);
  if (!rendered) {
    auto kind = rendered.error().kind();
    fz::require(kind == ErrorKind::NotImplemented || kind == ErrorKind::InvalidInput,
                "rendering for Anthropic failed with a wrong kind", rendered.error().fmt());
    fz::require(!adapted && adapted.error().fmt() == rendered.error().fmt(), "the adapter refuses differently");
    return;
  }
  fz::require(rendered->model == "claude-model", "the Anthropic body does not name the candidate's model");
  const std::string body = MessagesRequest::write_json(*rendered);
  fz::require(adapted.ok(), "the adapter refused what the renderer rendered", adapted ? "" : adapted.error().fmt());
  fz::require_same(adapted->text, body, "the adapter's Anthropic body differs from the fully kept request's");
  fz::require_same(json::to_string(json::to_value(*rendered)), body, "the value writer and the text writer disagree");
  fz::check_reads_back(
      body, [](std::string_view t) { return json::read<MessagesRequest>(t); },
      [](const MessagesRequest& r) { return MessagesRequest::write_json(r); }, "Anthropic body", fz::Order::Free);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::optional<std::uint32_t> ceiling;
  if (data[0] & 1) ceiling = 8192;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  auto caller = parse_request(input);
  if (!caller) {
    fz::check_position(caller.error(), input);
    return 0;
  }
  const bool repeats = fz::repeats_a_key(input);
  auto settled = [&](std::string text) {
    if (repeats)
      if (auto again = parse_request(text)) return write_request(*again);
    return text;
  };
  // The written form is stable from its first reading on.
  fz::check_reads_back(settled(write_request(*caller)), parse_request, write_request, "caller request",
                       fz::Order::Free);
  check_openai_compat(*caller, settled);
  check_anthropic(*caller, ceiling);
  return 0;
}
