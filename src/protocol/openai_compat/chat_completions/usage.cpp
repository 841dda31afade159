#include "protocol/openai_compat/chat_completions/usage.hpp"

namespace norvane::protocol::openai_compat {

}  // namespace norvane::protocol::openai_compat
