// Round trips of a hand-written corpus of realistic requests, replies and stream chunks.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "protocol/openai_compat/chat_completions/request.hpp"
#include "protocol/openai_compat/chat_completions/response.hpp"
#include "protocol/openai_compat/chat_completions/stream_response.hpp"

namespace norvane::protocol::openai_compat {
namespace {

namespace fs = std::filesystem;

// Found relative to this source file's compile-time path, three levels up in
// fixtures/chat_completions, so the test does not depend on the working directory.
fs::path corpus_dir() { return fs::path(__FILE__).parent_path() / "../../../fixtures/chat_completions"; }

// Reads the whole file as bytes with no newline translation; a file that cannot be opened yields
// empty text rather than an error.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Same JSON regardless of key order, numbers compared by value: what the writers may change and nothing else.
bool same_json(const json::Value& a, const json::Value& b, std::string& where) {
  // Numbers compare by their double value, so 0 written back as 0.0 still agrees; this check is
  // made before the kind check.
  if (a.is_number() && b.is_number()) {
    if (a.to_f64() == b.to_f64()) return true;
    where += ": " + json::to_string(a) + " vs " + json::to_string(b);
    return false;
  }
  if (a.kind() != b.kind()) {
    where += ": kind differs, " + json::to_string(a) + " vs " + json::to_string(b);
    return false;
  }
  // Arrays must match in length and element by element; the path grows with [i] for the first
  // mismatch.
  if (const json::Array* xs = a.if_array()) {
    const json::Array& ys = b.as_array();
    if (xs->size() != ys.size()) {
      where += ": array length differs";
      return false;
    }
    for (std::size_t i = 0; i < xs->size(); ++i) {
      std::string at = where + "[" + std::to_string(i) + "]";
      // The recursive call has already appended its detail to at, so where takes that deeper path
      // and the function returns false.
      if (!same_json((*xs)[i], ys[i], at)) return where = at, false;
    }
    return true;
  }
  if (const json::Object* xo = a.if_object()) {
    const json::Object& yo = b.as_object();
    // With equal key counts, finding every key of a in b with an equal value covers both
    // directions.
    if (xo->size() != yo.size()) {
      where += ": key count differs, " + json::to_string(a) + " vs " + json::to_string(b);
      return false;
    }
    for (const json::Member& m : *xo) {
      std::string at = where + "." + m.key;
      const json::Value* other = yo.find(m.key);
      if (!other) return where = at + ": missing", false;
      if (!same_json(m.value, *other, at)) return where = at, false;
    }
    return true;
  }
  if (a == b) return true;
  where += ": " + json::to_string(a) + " vs " + json::to_string(b);
  return false;
}

// name is the file or file:line, shown by SCOPED_TRACE when a check fails.
struct Document {
  std::string name;
  std::string text;
};

std::vector<Document> documents(std::string_view prefix) {
  std::vector<Document> out;
  for (const auto& entry : fs::directory_iterator(corpus_dir())) {
    std::string file = entry.path().filename().string();
    // rfind at position 0 tests that the file name starts with prefix.
    if (file.rfind(prefix, 0) != 0) continue;
    std::string text = slurp(entry.path());
    // A .jsonl file gives one document per non-empty line, numbered from 1 with blank lines
    // counted too; any other file is one document.
    if (entry.path().extension() == ".jsonl") {
      std::istringstream lines(text);
      std::string line;
      for (int n = 1; std::getline(lines, line); ++n)
        if (!line.empty()) out.push_back({file + ":" + std::to_string(n), line});
    } else {
      out.push_back({file, text});
    }
  }
  return out;
}

// Read, write, read, write: the two texts agree; nothing of the input is lost or changed on the way; and the
// writer into a JSON value gives the same text as the text writer.
template <class Parse, class Write, class ToValue>
void check_round_trips(std::string_view prefix, Parse parse, Write write, ToValue to_value) {
  auto docs = documents(prefix);
  // Finding no documents fails the test, so a wrong path or prefix cannot pass with nothing
  // checked.
  ASSERT_FALSE(docs.empty()) << "no corpus documents named " << prefix << "* in " << corpus_dir();
  for (const Document& doc : docs) {
    SCOPED_TRACE(doc.name);
    auto first = parse(doc.text);
    ASSERT_TRUE(first.ok()) << first.error().display();
    const std::string written = write(*first);
    auto second = parse(written);
    ASSERT_TRUE(second.ok()) << second.error().display();
    // Writing the reread record must give the same text again, so a second pass changes nothing.
    EXPECT_EQ(write(*second), written);

    EXPECT_EQ(json::to_string(to_value(*first)), written);

    auto original = json::parse(doc.text);
    auto reread = json::parse(written);
    ASSERT_TRUE(original.ok() && reread.ok());
    std::string where = "$";
    // Compared as values, so only key order and number form may differ between input and output.
    EXPECT_TRUE(same_json(*original, *reread, where)) << where;
  }
}

TEST(ChatCorpusTest, RequestsSurviveReadAndWrite) {
  // The request has no named writer into a JSON value; the gateway takes its parts through theirs.
  check_round_trips(
      "request_", [](std::string_view t) { return CreateChatCompletionRequest::parse(t); },
      [](const CreateChatCompletionRequest& r) {
        std::string out;
        CreateChatCompletionRequest::write_json(r, out);
        return out;
      },
      [](const CreateChatCompletionRequest& r) { return json::to_value(r); });
}

TEST(ChatCorpusTest, RepliesSurviveReadAndWrite) {
  check_round_trips(
      "response_", [](std::string_view t) { return CreateChatCompletionResponse::parse(t); },
      [](const CreateChatCompletionResponse& r) { return CreateChatCompletionResponse::write_json(r); },
      [](const CreateChatCompletionResponse& r) { return json::to_value(r); });
}

TEST(ChatCorpusTest, ChunksSurviveReadAndWrite) {
  check_round_trips(
      "chunks", [](std::string_view t) { return CreateChatCompletionStreamResponse::parse(t); },
      [](const CreateChatCompletionStreamResponse& c) { return CreateChatCompletionStreamResponse::write_json(c); },
      [](const CreateChatCompletionStreamResponse& c) { return json::to_value(c); });
}

TEST(ChatCorpusTest, CopiedRequestIsIndependentOfItsSource) {
  // The steps below rely on this fixture having an object under the extra metadata and, as message
  // 1, a content part list starting with a text part.
  auto source = CreateChatCompletionRequest::parse(slurp(corpus_dir() / "request_tools_multiturn.json"));
  ASSERT_TRUE(source.ok()) << source.error().display();
  std::string before;
  CreateChatCompletionRequest::write_json(*source, before);

  auto copy = std::make_unique<CreateChatCompletionRequest>(CreateChatCompletionRequest::clone(*source));
  // Changing the copy deep down leaves the source as it was, and dropping the source leaves the copy whole.
  copy->extra.find("metadata")->as_object().put("session", json::Value("changed"));
  // Index 1 of the content variant is the part list; its first part is expected to be text.
  auto& part = std::get<1>(copy->messages[1].content->value)[0];
  std::get<ChatCompletionRequestMessageContentPartText>(part.value).text = "changed";
  std::string source_after;
  CreateChatCompletionRequest::write_json(*source, source_after);
  EXPECT_EQ(source_after, before);

  auto second = CreateChatCompletionRequest::clone(*source);
  // Replacing the source with a fresh request must leave the second copy writing the original
  // text.
  source.value() = CreateChatCompletionRequest{};
  std::string copy_text;
  CreateChatCompletionRequest::write_json(second, copy_text);
  EXPECT_EQ(copy_text, before);
}

}  // namespace
}  // namespace norvane::protocol::openai_compat
