/*
 * Turns a content block delta back into a JSON value through the generic record and tag traits.
 */
#include "protocol/anthropic/messages/content_block_delta.hpp"

#include "protocol/anthropic/messages/wire.hpp"

namespace norvane::protocol::anthropic {

json::Value ContentBlockDelta::to_json(const ContentBlockDelta& delta) { return json::to_value(delta); }

}  // namespace norvane::protocol::anthropic
