#pragma once
// The wire protocol in which a candidate is spoken to, and in which a neutral request was first written.
#include "protocol/protocols.hpp"

namespace norvane::gateway {

using protocol::Protocol;

}  // namespace norvane::gateway
