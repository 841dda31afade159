/*
 * Reads a source by moving its JSON value into the tagged dispatch declared by Tagged<Source>.
 */
#include "protocol/anthropic/messages/source.hpp"

#include "protocol/anthropic/messages/wire.hpp"

namespace norvane::protocol::anthropic {

json::ReadResult<Source> Source::from_json(json::Value v) { return take_tagged<Source>(std::move(v)); }

}  // namespace norvane::protocol::anthropic
