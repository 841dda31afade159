#pragma once
// The body of an `error` stream event. Its `type` is an ordinary field naming the kind of failure; this body
// is no tagged union.
#include <string>
#include <string_view>

#include "json/record.hpp"

namespace norvane::protocol::anthropic {

struct ErrorBody {
  std::string type;
  std::string message;
  json::Object extra;
};

struct ErrorEvent {
  ErrorBody error;
  json::Object extra;
};

}  // namespace norvane::protocol::anthropic

namespace norvane::json {

template <>
struct Record<protocol::anthropic::ErrorBody> {
  using T = protocol::anthropic::ErrorBody;
  static constexpr std::string_view name = "ErrorBody";
  static constexpr auto fields = json::fields(field<"type">(&T::type), field<"message">(&T::message));
};
template <>
struct Record<protocol::anthropic::ErrorEvent> {
  static constexpr std::string_view name = "ErrorEvent";
  static constexpr auto fields = json::fields(field<"error">(&protocol::anthropic::ErrorEvent::error));
};

}  // namespace norvane::json
