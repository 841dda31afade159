/*
 * Extracts the common fields of a JSON error reply and builds an upstream error from a chosen
 * Verdict. read_error_body accepts any body and leaves the fields empty when the body is not valid
 * JSON. status_fallback supplies a verdict from the status alone, and build_upstream_error
 * assembles the details and hands them to the verdict.
 */
#include "gateway/upstream_error.hpp"

#include <memory>
#include <utility>

#include "json/reader.hpp"
#include "json/value.hpp"

namespace norvane::gateway {
namespace {

// A null pointer, a non-object or a non-string member all give nullopt, so callers need no checks
// of their own.
std::optional<std::string> string_member(const json::Value* object, std::string_view key) {
  if (!object || !object->is_object()) return std::nullopt;
  const json::Value* v = object->get(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->as_string();
}

}  // namespace

ErrorBody read_error_body(std::string_view body) {
  ErrorBody out;
  auto doc = json::parse(body);  // trailing text after the document fails too
  if (!doc.ok()) return out;
  // The error fields live under "error", but request_id is read from the top level of the
  // document.
  const json::Value* error = doc->is_object() ? doc->get("error") : nullptr;
  out.type = string_member(error, "type");
  out.code = string_member(error, "code");
  out.message = string_member(error, "message");
  out.request_id = string_member(&*doc, "request_id");
  return out;
}

Verdict status_fallback(std::uint16_t status) {
  // For example, 422 gives upstream_bad_request, 503 gives upstream_server_error and 404 gives
  // upstream_other.
  if (status == 400 || status == 422) return upstream_bad_request;
  if (status >= 500 && status <= 599) return upstream_server_error;
  return upstream_other;
}

Error build_upstream_error(Verdict verdict, std::string_view body, ErrorBody&& read, std::string_view provider,
                           std::uint16_t status, std::optional<std::uint64_t> retry_after_secs,
                           std::optional<std::string> request_id) {
  auto details = std::make_unique<UpstreamDetails>();
  // With no message in the body, the raw body text is used instead, so a non-JSON reply still
  // carries its text.
  details->message = read.message ? std::move(*read.message) : std::string(body);
  details->type = std::move(read.type);
  details->code = std::move(read.code);
  details->request_id = std::move(request_id);
  details->retry_after_secs = retry_after_secs;
  details->provider = provider;
  details->status = status;
  return verdict(std::move(details));
}

}  // namespace norvane::gateway
