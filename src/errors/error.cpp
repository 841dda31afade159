/*
 * Builds every text an Error shows. The small constructors wrap UpstreamDetails into the matching
 * upstream kind. Error::fmt writes the human message, and redacts it once it is whole.
 * to_openai_error maps the error's kind to an OpenAI-style type, code and status, then fills the
 * open columns from any upstream details. openai_error_json writes that result as the JSON object
 * the binding hands back.
 */
#include "errors/error.hpp"

#include <cstdio>

#include "json/utf8.hpp"
#include "json/writer.hpp"
#include "base/secrets.hpp"

namespace norvane {

// For example, provider "p", status 429 and message "slow down" give "p returned HTTP 429: slow
// down". This text is not redacted here; Error::fmt does that for the upstream kinds that use it.
std::string UpstreamDetails::fmt() const {
  std::string s(provider);
  s += " returned HTTP ";
  s += std::to_string(status);
  s += ": ";
  s += message;
  return s;
}

namespace {

// The kind template argument picks which Upstream payload type holds the details.
template <ErrorKind K>
Error make_upstream(std::unique_ptr<UpstreamDetails> details) {
  return Error::Upstream<K>{std::move(details)};
}

// Controls, and the invisible format and separator characters that would hide inside a quoted name.
bool printable(char32_t cp) {
  // Rejects C0 and C1 controls and DEL. It also rejects the soft hyphen, zero-width and
  // directional marks, word joiners, the byte-order mark and annotation characters. Noncharacters,
  // surrogates and values past the Unicode range fail as well.
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return false;
  if (cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E)) return false;
  if ((cp >= 0x2060 && cp <= 0x2064) || cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB)) return false;
  if (cp == 0xFFFE || cp == 0xFFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
  return true;
}

// One row of the kind table: the OpenAI error type, the code and the HTTP status.
struct Mapping {
  std::string_view type;
  std::optional<std::string_view> code;  // nullopt: the upstream's own code
  std::optional<std::uint16_t> status;   // nullopt for UpstreamServerError and UpstreamOther: the upstream's own status
};

// The fixed columns of the kind table; Network, UpstreamServerError, UpstreamPermission, UpstreamBadRequest and
// UpstreamOther are completed from the error itself.
Mapping mapping_of(ErrorKind k) {
  using K = ErrorKind;
  // The switch has no default, so every enumerator must have its own case. The final return covers
  // only a value outside the enum.
  switch (k) {
    case K::InvalidInput:
    case K::UnknownModel: return {"invalid_request_error", "invalid_request", 400};
    case K::MissingApiKey: return {"invalid_request_error", "invalid_api_key", 401};
    case K::CredentialResolution: return {"invalid_request_error", "credential_resolution_failed", 401};
    case K::ProviderNotDeclared: return {"invalid_request_error", "provider_not_declared", 400};
    case K::Network: return {"api_connection_error", "connection_error", std::nullopt};
    case K::Decode: return {"api_error", "decode_error", 502};
    case K::StreamTruncated: return {"api_error", "stream_truncated", 502};
    case K::StreamStalled: return {"api_error", "stream_stalled", 504};
    case K::NotImplemented: return {"api_error", "not_implemented", 501};
    case K::Internal: return {"server_error", "internal_error", 500};
    case K::InvalidRoster: return {"server_error", "invalid_roster", 500};
    case K::RateLimited: return {"rate_limit_error", "rate_limit_exceeded", 429};
    case K::InsufficientQuota: return {"insufficient_quota", "insufficient_quota", 429};
    case K::Overloaded: return {"server_error", "server_error", 503};
    case K::UpstreamServerError: return {"server_error", std::nullopt, std::nullopt};
    case K::ContextLengthExceeded: return {"invalid_request_error", "context_length_exceeded", 400};
    case K::ContentFiltered: return {"invalid_request_error", "content_filter", 400};
    case K::UpstreamAuthentication: return {"invalid_request_error", "invalid_api_key", 401};
    case K::UpstreamPermission: return {"invalid_request_error", std::nullopt, 403};
    case K::UpstreamModelNotFound: return {"invalid_request_error", "model_not_found", 404};
    case K::UpstreamBadRequest: return {"invalid_request_error", std::nullopt, 400};
    case K::UpstreamOther: return {"api_error", std::nullopt, std::nullopt};
    case K::CandidatesExhausted: return {"server_error", "candidates_exhausted", 503};
    case K::DeadlineExceeded: return {"server_error", "deadline_exceeded", 504};
  }
  return {"api_error", std::nullopt, std::nullopt};
}

// No status means the error never got an HTTP reply, as with Network errors. Otherwise 418 gives
// ApiStatus and 502 gives InternalServer.
ErrorClass class_of(std::optional<std::uint16_t> status) {
  if (!status) return ErrorClass::ApiConnection;
  switch (*status) {
    case 400: return ErrorClass::BadRequest;
    case 401: return ErrorClass::Authentication;
    case 403: return ErrorClass::PermissionDenied;
    case 404: return ErrorClass::NotFound;
    case 409: return ErrorClass::Conflict;
    case 422: return ErrorClass::UnprocessableEntity;
    case 429: return ErrorClass::RateLimit;
    default: return *status >= 500 ? ErrorClass::InternalServer : ErrorClass::ApiStatus;
  }
}

}  // namespace

Error rate_limited(std::unique_ptr<UpstreamDetails> d) {
  return make_upstream<ErrorKind::RateLimited>(std::move(d));
}
Error insufficient_quota(std::unique_ptr<UpstreamDetails> d) {
  return make_upstream<ErrorKind::InsufficientQuota>(std::move(d));
}
Error overloaded(std::unique_ptr<UpstreamDetails> d) {
  return make_upstream<ErrorKind::Overloaded>(std::move(d));
}
Error upstream_server_error(std::unique_ptr<UpstreamDetails> d) {
  return make_upstream<ErrorKind::UpstreamServerError>(std::move(d));
}
Error context_length_exceeded(std::unique_ptr<UpstreamDetails> d) {
  return make_upstream<ErrorKind::ContextLengthExceeded>(std::move(d));
}
Error content_filtered(std::unique_ptr<UpstreamDetails> d) {
  return make_upstream<ErrorKind::ContentFiltered>(std::move(d));
}
Error upstream_authentication(std::unique_ptr<UpstreamDetails> d) {
  return make_upstream<ErrorKind::UpstreamAuthentication>(std::move(d));
}
Error upstream_permission(std::unique_ptr<UpstreamDetails> d) {
  return make_upstream<ErrorKind::UpstreamPermission>(std::move(d));
}
Error upstream_model_not_found(std::unique_ptr<UpstreamDetails> d) {
  return make_upstream<ErrorKind::UpstreamModelNotFound>(std::move(d));
}
Error upstream_bad_request(std::unique_ptr<UpstreamDetails> d) {
  return make_upstream<ErrorKind::UpstreamBadRequest>(std::move(d));
}
Error upstream_other(std::unique_ptr<UpstreamDetails> d) {
  return make_upstream<ErrorKind::UpstreamOther>(std::move(d));
}

// Payloads that have a `details` member (the upstream kinds) give their details; every other
// payload gives null.
const UpstreamDetails* Error::upstream() const noexcept {
  return std::visit(
      [](const auto& p) -> const UpstreamDetails* {
        if constexpr (requires { p.details; }) return p.details.get();
        else return nullptr;
      },
      payload_);
}

void append_debug_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    // A zero length from utf8_sequence_length marks an invalid sequence.
    std::size_t len = *p < 0x80 ? 1 : json::utf8_sequence_length(p, end);
    // An invalid byte stands for U+FFFD, which is printable but says nothing; it is escaped like a control.
    char32_t cp = len == 0 ? 0xFFFD : json::utf8_decode(p, len);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default:
        if (len != 0 && printable(cp)) {
          out.append(reinterpret_cast<const char*>(p), len);
        } else {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
          out += buf;
        }
    }
    // An invalid byte moves one byte forward, so the next byte is tried as the start of a new
    // sequence.
    p += len == 0 ? 1 : len;
  }
  out.push_back('"');
}

// Each payload kind gets its own sentence; the upstream kinds reuse UpstreamDetails::fmt.
std::string Error::fmt() const {
  std::string s;
  auto put = [&s](auto&&... parts) { ((s += parts), ...); };
  std::visit(
      [&](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, InvalidInput>) {
          put("invalid input: ", p.message);
        } else if constexpr (std::is_same_v<P, UnknownModel>) {
          put("invalid model string '", p.model, "': no registered model spec");
        } else if constexpr (std::is_same_v<P, MissingApiKey>) {
          if (p.env_var) {
            put("missing API key for ", p.provider, ": set the ", *p.env_var, " environment variable");
          } else {
            put("missing API key for ", p.provider,
                ": its registry entry names no environment variable to read one from, so declare it under "
                "`providers` with an `api_key` instead");
          }
        } else if constexpr (std::is_same_v<P, CredentialResolution>) {
          put("could not resolve credentials for ", p.provider, ": ", p.message);
        } else if constexpr (std::is_same_v<P, ProviderNotDeclared>) {
          put(p.provider, " is not declared on this client: add it to `providers` in the client configuration, "
              "or route ", p.model, " to a provider that is");
        } else if constexpr (std::is_same_v<P, Network>) {
          put("network error talking to ", p.provider, ": ", p.source);
        } else if constexpr (std::is_same_v<P, Decode>) {
          put("could not decode ", p.provider, " response: ", p.message);
        } else if constexpr (std::is_same_v<P, StreamTruncated>) {
          put(p.provider, " ended the stream before it was complete");
        } else if constexpr (std::is_same_v<P, StreamStalled>) {
          put(p.provider, " sent nothing for ", std::to_string(p.secs), "s");
        } else if constexpr (std::is_same_v<P, NotImplemented>) {
          put("not implemented: ", p.reason);
        } else if constexpr (std::is_same_v<P, Internal>) {
          put("internal error: ", p.message);
        } else if constexpr (std::is_same_v<P, InvalidRoster>) {
          put("could not load the model roster: ", p.message);
        } else if constexpr (std::is_same_v<P, CandidatesExhausted>) {
          // Names pass through append_debug_quoted so invisible characters show up. Names a and b
          // after two attempts give: all candidates exhausted for the ["a", "b"] chain (2
          // attempted).
          s += "all candidates exhausted for the [";
          for (std::size_t i = 0; i < p.names.size(); ++i) {
            if (i) s += ", ";
            append_debug_quoted(s, p.names[i]);
          }
          put("] chain (", std::to_string(p.attempts.size()), " attempted)");
        } else if constexpr (std::is_same_v<P, DeadlineExceeded>) {
          put("failover deadline exceeded (", std::to_string(p.attempts.size()), " attempted)");
        } else {
          // The only payloads left here are the upstream kinds, whose text comes from their
          // details.
          s = p.details->fmt();
        }
      },
      payload_);
  // Every text of an error is made here, so here a secret the client holds, quoted from wherever (an upstream's
  // echo, a decode error's found text, a token endpoint's words), goes.
  secrets::redact(s);
  return s;
}

std::string_view error_class_name(ErrorClass c) {
  switch (c) {
    case ErrorClass::ApiConnection: return "api_connection";
    case ErrorClass::ApiStatus: return "api_status";
    case ErrorClass::BadRequest: return "bad_request";
    case ErrorClass::Authentication: return "authentication";
    case ErrorClass::PermissionDenied: return "permission_denied";
    case ErrorClass::NotFound: return "not_found";
    case ErrorClass::Conflict: return "conflict";
    case ErrorClass::UnprocessableEntity: return "unprocessable_entity";
    case ErrorClass::RateLimit: return "rate_limit";
    case ErrorClass::InternalServer: return "internal_server";
  }
  return "api_status";
}

// The message comes from fmt and so is already redacted. Type, code and status start from the kind
// table, and an upstream error's details may then fill or replace them.
OpenAiError to_openai_error(const Error& error) {
  ErrorKind kind = error.kind();
  Mapping m = mapping_of(kind);
  OpenAiError out;
  out.message = error.fmt();
  out.type = std::string(m.type);
  if (m.code) out.code = std::string(*m.code);
  out.status = m.status;
  if (const UpstreamDetails* d = error.upstream()) {
    // The upstream's own words beside its message lose the held secrets too.
    if (!m.code && d->code) out.code = secrets::redacted(*d->code);
    // Only these two kinds take the upstream's status. An UpstreamOther with status 418 reports
    // 418, and class_of then makes that ApiStatus.
    if (kind == ErrorKind::UpstreamServerError || kind == ErrorKind::UpstreamOther) out.status = d->status;
    if (kind == ErrorKind::UpstreamOther && d->type) out.type = secrets::redacted(*d->type);
    // Retry-after is passed on as a header in whole seconds.
    if (d->retry_after_secs) out.headers.emplace("retry-after", std::to_string(*d->retry_after_secs));
    if (d->request_id) out.headers.emplace("x-request-id", secrets::redacted(*d->request_id));
  }
  // The class follows the final status, so an UpstreamServerError carrying 502 is InternalServer.
  out.error_class = class_of(out.status);
  return out;
}

// Produces {"class", "status", "headers", "error": {"message", "type", "param", "code"}}, with
// "status" set to null when there is none (Network).
std::string openai_error_json(const Error& error) {
  OpenAiError e = to_openai_error(error);
  std::string out;
  out.reserve(128);
  json::ObjectWriter w(out);
  json::append_quoted(w.key("class"), error_class_name(e.error_class));
  if (e.status) json::append_u64(w.key("status"), *e.status);
  else w.key("status").append("null");
  {
    json::ObjectWriter headers(w.key("headers"));
    for (const auto& [name, value] : e.headers) json::json_write_string(headers, name, value);
    // The headers object is closed before the "error" key opens, so the two nested writers never
    // overlap in `out`.
    headers.close();
  }
  json::ObjectWriter body(w.key("error"));
  json::json_write_string(body, "message", e.message);
  json::json_write_string(body, "type", e.type);
  json::json_write_opt_string(body, "param", e.param);
  json::json_write_opt_string(body, "code", e.code);
  body.close();
  w.close();
  return out;
}

}  // namespace norvane
