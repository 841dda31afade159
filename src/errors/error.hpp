#pragma once
// The library's one failure type. Every failure of building a client or of serving a request is an `Error`;
// it turns into text only at the caller's boundary (`openai_error_json`). A kind is the position of its payload
// in `Error::Payload`; each payload names its kind, and the build fails unless every position holds its kind's
// payload, so a kind is added to the enum and to the variant at the same place.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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
  // error.message when a JSON string, else the whole body; kept as it came, never shortened: the held secrets
  // are redacted from every text made of it (Error::fmt).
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
  // One payload per kind, each naming its kind (`kKind`). Provider names are interned views.
  struct InvalidInput {
    static constexpr ErrorKind kKind = ErrorKind::InvalidInput;
    std::string message;
  };
  struct UnknownModel {
    static constexpr ErrorKind kKind = ErrorKind::UnknownModel;
    std::string model;
  };
  struct MissingApiKey {
    static constexpr ErrorKind kKind = ErrorKind::MissingApiKey;
    std::string_view provider;
    std::optional<std::string_view> env_var;
  };
  struct CredentialResolution {
    static constexpr ErrorKind kKind = ErrorKind::CredentialResolution;
    std::string_view provider;
    std::string message;
  };
  struct ProviderNotDeclared {
    static constexpr ErrorKind kKind = ErrorKind::ProviderNotDeclared;
    std::string_view provider;
    std::string model;
  };
  struct Network {
    static constexpr ErrorKind kKind = ErrorKind::Network;
    std::string_view provider;
    std::string source;  // the HTTP client's own text
  };
  struct Decode {
    static constexpr ErrorKind kKind = ErrorKind::Decode;
    std::string_view provider;
    std::string message;
  };
  struct StreamTruncated {
    static constexpr ErrorKind kKind = ErrorKind::StreamTruncated;
    std::string_view provider;
  };
  struct StreamStalled {
    static constexpr ErrorKind kKind = ErrorKind::StreamStalled;
    std::string_view provider;
    std::uint64_t secs;
  };
  struct NotImplemented {
    static constexpr ErrorKind kKind = ErrorKind::NotImplemented;
    std::string_view reason;  // a fixed text
  };
  struct Internal {
    static constexpr ErrorKind kKind = ErrorKind::Internal;
    std::string message;
  };
  struct InvalidRoster {
    static constexpr ErrorKind kKind = ErrorKind::InvalidRoster;
    std::string message;
  };
  // The upstream kinds, RateLimited to UpstreamOther: what an upstream error reply was classified as.
  template <ErrorKind K>
  struct Upstream {
    static constexpr ErrorKind kKind = K;
    std::unique_ptr<UpstreamDetails> details;
  };
  struct CandidatesExhausted {
    static constexpr ErrorKind kKind = ErrorKind::CandidatesExhausted;
    std::vector<std::string> names;
    std::vector<Attempt> attempts;
  };
  struct DeadlineExceeded {
    static constexpr ErrorKind kKind = ErrorKind::DeadlineExceeded;
    std::vector<Attempt> attempts;
  };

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

  // The payload's position is its kind (held so below the class).
  ErrorKind kind() const noexcept { return static_cast<ErrorKind>(payload_.index()); }
  const Payload& payload() const noexcept { return payload_; }
  Payload& payload() noexcept { return payload_; }
  template <class P>
  const P* get_if() const noexcept {
    return std::get_if<P>(&payload_);
  }
  // The details of the upstream kinds (`Upstream`); null for every other kind.
  const UpstreamDetails* upstream() const noexcept;

  // The human-readable text of the kind's table, without the secrets the process holds (secrets.hpp).
  std::string fmt() const;

 private:
  Payload payload_;
};

namespace detail {
template <std::size_t... I>
constexpr bool payloads_in_kind_order(std::index_sequence<I...>) {
  return ((std::variant_alternative_t<I, Error::Payload>::kKind == static_cast<ErrorKind>(I)) && ...);
}
}  // namespace detail
static_assert(std::variant_size_v<Error::Payload> == static_cast<std::size_t>(ErrorKind::DeadlineExceeded) + 1,
              "one payload for every kind, DeadlineExceeded being the last kind");
static_assert(detail::payloads_in_kind_order(std::make_index_sequence<std::variant_size_v<Error::Payload>>{}),
              "each position of Error::Payload holds the payload of the kind whose value is that position");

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

// A text written the way the candidate list of CandidatesExhausted shows names: in double quotes, with `\"`,
// `\\`, `\t`, `\r`, `\n` and `\u{..}` for any other non-printable character.
void append_debug_quoted(std::string& out, std::string_view text);

}  // namespace norvane
