#pragma once
// The library's one failure type. Every failure of building a client or of serving a request is an `Error`;
// it turns into text only at the caller's boundary (`openai_error_json`). The kind numbers are a contract:
// the failover loops choose what to retry by number.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace norvane {

enum class ErrorKind : std::uint8_t {
  InvalidInput = 0,
  UnknownModel = 1,
  MissingApiKey = 2,
  CredentialResolution = 3,
  ProviderNotDeclared = 4,
  Network = 5,
  Decode = 6,
  StreamTruncated = 7,
  StreamStalled = 8,
  NotImplemented = 9,
  Internal = 10,
  InvalidRoster = 11,
  RateLimited = 12,
  InsufficientQuota = 13,
  Overloaded = 14,
  UpstreamServerError = 15,
  ContextLengthExceeded = 16,
  ContentFiltered = 17,
  UpstreamAuthentication = 18,
  UpstreamPermission = 19,
  UpstreamModelNotFound = 20,
  UpstreamBadRequest = 21,
  UpstreamOther = 22,
  CandidatesExhausted = 23,
  DeadlineExceeded = 24,
};

// What an upstream error reply carried. Built once by the classifiers, never changed afterwards.
struct UpstreamDetails {
  // error.message when a JSON string, else the whole body; never shortened, but a secret the client holds is
  // replaced by a marker when the reader is given the candidate's credentials (gateway/openai_compat/errors.hpp, gateway/anthropic/errors.hpp).
  std::string message;
  std::optional<std::string> type;
  std::optional<std::string> code;
  std::optional<std::string> request_id;
  std::optional<std::uint64_t> retry_after_secs;
  std::string_view provider;  // the roster's interned name
  std::uint16_t status = 0;

  // "{provider} returned HTTP {status}: {message}"
  std::string fmt() const;
};

class Error;

// One failed candidate of a failover plan.
struct Attempt {
  std::string model_key;
  std::unique_ptr<Error> error;
};

class Error {
 public:
  // One payload per kind; the variant's index is the kind's number. Provider names are interned views.
  struct InvalidInput { std::string message; };
  struct UnknownModel { std::string model; };
  struct MissingApiKey { std::string_view provider; std::optional<std::string_view> env_var; };
  struct CredentialResolution { std::string_view provider; std::string message; };
  struct ProviderNotDeclared { std::string_view provider; std::string model; };
  struct Network { std::string_view provider; std::string source; };  // source: the HTTP client's own text
  struct Decode { std::string_view provider; std::string message; };
  struct StreamTruncated { std::string_view provider; };
  struct StreamStalled { std::string_view provider; std::uint64_t secs; };
  struct NotImplemented { std::string_view reason; };  // a fixed text
  struct Internal { std::string message; };
  struct InvalidRoster { std::string message; };
  template <ErrorKind K>
  struct Upstream { std::unique_ptr<UpstreamDetails> details; };
  struct CandidatesExhausted { std::vector<std::string> names; std::vector<Attempt> attempts; };
  struct DeadlineExceeded { std::vector<Attempt> attempts; };

  using Payload = std::variant<
      InvalidInput, UnknownModel, MissingApiKey, CredentialResolution, ProviderNotDeclared, Network, Decode,
      StreamTruncated, StreamStalled, NotImplemented, Internal, InvalidRoster, Upstream<ErrorKind::RateLimited>,
      Upstream<ErrorKind::InsufficientQuota>, Upstream<ErrorKind::Overloaded>,
      Upstream<ErrorKind::UpstreamServerError>, Upstream<ErrorKind::ContextLengthExceeded>,
      Upstream<ErrorKind::ContentFiltered>, Upstream<ErrorKind::UpstreamAuthentication>,
      Upstream<ErrorKind::UpstreamPermission>, Upstream<ErrorKind::UpstreamModelNotFound>,
      Upstream<ErrorKind::UpstreamBadRequest>, Upstream<ErrorKind::UpstreamOther>, CandidatesExhausted,
      DeadlineExceeded>;

  template <class P>
    requires std::is_constructible_v<Payload, P&&>
  Error(P&& payload) : payload_(std::forward<P>(payload)) {}

  static Error invalid_input(std::string message) { return InvalidInput{std::move(message)}; }
  static Error internal(std::string message) { return Internal{std::move(message)}; }
  static Error invalid_roster(std::string message) { return InvalidRoster{std::move(message)}; }
  static Error not_implemented(std::string_view reason) { return NotImplemented{reason}; }

  ErrorKind kind() const noexcept { return static_cast<ErrorKind>(payload_.index()); }
  const Payload& payload() const noexcept { return payload_; }
  Payload& payload() noexcept { return payload_; }
  template <class P>
  const P* get_if() const noexcept {
    return std::get_if<P>(&payload_);
  }
  // The details of kinds 12 to 22; null for every other kind.
  const UpstreamDetails* upstream() const noexcept;

  // The human-readable text of the kind's table, without the secrets the process holds (secrets.hpp).
  std::string fmt() const;

 private:
  Payload payload_;
};

template <class T>
using Result = Expected<T, Error>;

// The upstream kinds' constructors; a classifier picks one of them, the details are built apart.
using UpstreamConstructor = Error (*)(std::unique_ptr<UpstreamDetails>);
Error rate_limited(std::unique_ptr<UpstreamDetails> details);
Error insufficient_quota(std::unique_ptr<UpstreamDetails> details);
Error overloaded(std::unique_ptr<UpstreamDetails> details);
Error upstream_server_error(std::unique_ptr<UpstreamDetails> details);
Error context_length_exceeded(std::unique_ptr<UpstreamDetails> details);
Error content_filtered(std::unique_ptr<UpstreamDetails> details);
Error upstream_authentication(std::unique_ptr<UpstreamDetails> details);
Error upstream_permission(std::unique_ptr<UpstreamDetails> details);
Error upstream_model_not_found(std::unique_ptr<UpstreamDetails> details);
Error upstream_bad_request(std::unique_ptr<UpstreamDetails> details);
Error upstream_other(std::unique_ptr<UpstreamDetails> details);

enum class ErrorClass : std::uint8_t {
  ApiConnection,
  ApiStatus,
  BadRequest,
  Authentication,
  PermissionDenied,
  NotFound,
  Conflict,
  UnprocessableEntity,
  RateLimit,
  InternalServer,
};

// "api_connection", "api_status", ...
std::string_view error_class_name(ErrorClass c);

// The error record handed to callers.
struct OpenAiError {
  std::string message;
  std::string type;
  std::optional<std::string> param;
  std::optional<std::string> code;
  std::map<std::string, std::string> headers;  // ordered by name
  std::optional<std::uint16_t> status;
  ErrorClass error_class = ErrorClass::ApiConnection;
};

OpenAiError to_openai_error(const Error& error);
// {"class":..,"status":..,"headers":{..},"error":{"message":..,"type":..,"param":null,"code":..}}
std::string openai_error_json(const Error& error);

// A text written the way the candidate list of kind 23 shows names: in double quotes, with `\"`, `\\`, `\t`,
// `\r`, `\n` and `\u{..}` for any other non-printable character.
void append_debug_quoted(std::string& out, std::string_view text);

}  // namespace norvane
