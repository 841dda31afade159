/*
 * Reads and writes lists of content blocks. Reading walks a JSON array and converts each element
 * in turn, stopping at the first element that fails. Writing hands a block or a list to the
 * generic record writer.
 */
#include "protocol/anthropic/messages/content_block.hpp"

#include "protocol/anthropic/messages/wire.hpp"

namespace norvane::protocol::anthropic {

json::ReadResult<std::vector<ContentBlock>> ContentBlock::list_from_json(json::Value v) {
  json::Array* items = v.if_array();
  // A value that is not an array fails with a type error naming "a sequence"; the caller gets no
  // partial list.
  if (!items) return fail(json::ValueIn(v).type_error("a sequence"));
  std::vector<ContentBlock> out;
  out.reserve(items->size());
  for (json::Value& item : *items) {
    // Moving each element out is safe because `v` is this function's own copy, so the caller's
    // value is untouched.
    auto block = take_tagged<ContentBlock>(std::move(item));
    // The first bad element fails the whole list, and any blocks already read are dropped.
    if (!block) return fail(std::move(block).error());
    out.push_back(std::move(*block));
  }
  return out;
}

json::Value ContentBlock::to_json(const ContentBlock& block) { return json::to_value(block); }
json::Value ContentBlock::list_to_json(const std::vector<ContentBlock>& blocks) { return json::to_value(blocks); }

}  // namespace norvane::protocol::anthropic
