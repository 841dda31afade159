#include "gateway/openai_compat/api/chat_completions/adapter.hpp"

#include <utility>

#include "gateway/openai_compat/api/chat_completions/chunk.hpp"
#include "gateway/openai_compat/api/chat_completions/render.hpp"
#include "gateway/openai_compat/api/chat_completions/request.hpp"
#include "gateway/openai_compat/api/chat_completions/response.hpp"
#include "json/writer.hpp"
#include "protocol/openai_compat/chat_completions/response.hpp"
#include "protocol/openai_compat/chat_completions/stream_response.hpp"
#include "protocol/openai_compat/descriptor.hpp"
#include "gateway/openai_compat/errors.hpp"

namespace norvane::gateway::openai_compat {

namespace wire = protocol::openai_compat;

namespace {

constexpr std::string_view kModelFreePrefix = R"({"model":"")";

// The body for one model, from a body written with an empty model.
std::string with_model(const std::string& model_free, std::string_view model) {
  std::string out;
  out.reserve(model_free.size() + model.size() + 8);
  out.append(R"({"model":)");
  json::append_quoted(out, model);
  out.append(std::string_view(model_free).substr(kModelFreePrefix.size()));
  return out;
}

class StreamChunks final : public EventDecoder {
 public:
  explicit StreamChunks(std::string_view provider) : provider_(provider) {}

  // The upstream chunk is read once: written straight when that gives the neutral way's bytes, else converted.
  CallerEvent decode_for_caller(std::string_view data, std::string_view model, StreamRenderState& state) override {
    auto chunk = wire::CreateChatCompletionStreamResponse::parse(data);
    if (!chunk.ok())
      return {std::nullopt, {StreamEvent(fail(Error(Error::Decode{provider_, chunk.error().display()}))), false}};
    std::string text;
    text.reserve(512);  // a typical chunk at once, rather than growing through 128 and 256
    if (write_caller_chunk(*chunk, model, state, text)) return {std::move(text), {}};
    return {std::nullopt, {StreamEvent(chunk_from_wire(std::move(*chunk))), false}};
  }

 private:
  std::string_view provider_;
};

class ChatCompletionsAdapter final : public ProtocolAdapter {
 public:
  // A request read from the chat-completions wire renders the same for every provider but for its model: its
  // kept fields sit under this protocol's own namespace and no reader fills a provider's. So the first
  // candidate renders it in full (with every refusal) and the later ones only put in their model. In full is
  // almost always the caller's own record written back, with no neutral request built.
  Result<RenderedBody> render(const wire::CreateChatCompletionRequest& caller, const UpstreamTarget& target,
                              RenderMemo& memo) const override {
    if (memo.without_model) return RenderedBody{with_model(memo.without_model->text, target.upstream_model),
                                                memo.without_model->stream};
    RenderedBody direct{{}, caller.stream == true};
    if (write_caller_request(caller, "", direct.text)) {
      memo.without_model = std::move(direct);
      return RenderedBody{with_model(memo.without_model->text, target.upstream_model), memo.without_model->stream};
    }
    auto rendered =
        render_openai_compat_request(request_from_wire(caller, std::string(target.upstream_model)), target.provider);
    if (!rendered) return fail(std::move(rendered).error());
    RenderedBody body{{}, rendered->stream.value_or(false)};
    rendered->model.clear();
    wire::CreateChatCompletionRequest::write_json(*rendered, body.text);
    if (!body.text.starts_with(kModelFreePrefix)) {  // not the shape written above: render each candidate
      rendered->model = std::string(target.upstream_model);
      body.text.clear();
      wire::CreateChatCompletionRequest::write_json(*rendered, body.text);
      return body;
    }
    memo.without_model = std::move(body);
    return RenderedBody{with_model(memo.without_model->text, target.upstream_model), memo.without_model->stream};
  }

  Error read_error(const UpstreamTarget& target, HttpReply reply) const override {
    return read_openai_compat_error(target.provider, reply.status, reply.body, reply.retry_after_secs,
                                    std::move(reply.request_id));
  }

  Result<GatewayResponse> read_reply(std::string_view provider, std::string_view body) const override {
    auto reply = wire::CreateChatCompletionResponse::parse(body);
    if (!reply) return fail(Error(Error::Decode{provider, reply.error().display()}));
    return response_from_wire(std::move(*reply));
  }

  std::unique_ptr<EventDecoder> event_decoder(const UpstreamTarget& target, bool) const override {
    return std::make_unique<StreamChunks>(target.provider);
  }

  std::optional<std::string_view> end_sentinel() const override { return "[DONE]"; }
};

}  // namespace

const ProtocolAdapter& chat_completions_adapter() {
  static const auto* adapter = new ChatCompletionsAdapter();  // never destroyed: calls may run at exit
  return *adapter;
}

}  // namespace norvane::gateway::openai_compat

namespace norvane {
const gateway::ProtocolAdapter& protocol::openai_compat::Descriptor::adapter() {
  return gateway::openai_compat::chat_completions_adapter();
}
}  // namespace norvane
