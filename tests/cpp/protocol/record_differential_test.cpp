// The typed readers against the value readers over the fixture corpora, each document also with its members
// moved about (type not first, undeclared keys at either end, a repeated key), and over a few hand-made shapes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/record_differential.hpp"

namespace norvane::differential {
namespace {

std::vector<std::string> corpus_documents() {
  std::vector<std::string> out;
  auto root = std::filesystem::path(__FILE__).parent_path() / "../../fixtures";
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    if (entry.path().extension() == ".jsonl") {
      std::istringstream lines(s.str());
      for (std::string line; std::getline(lines, line);)
        if (!line.empty()) out.push_back(line);
    } else {
      out.push_back(s.str());
    }
  }
  return out;
}

TEST(RecordDifferential, CorpusAndItsVariants) {
  auto documents = corpus_documents();
  ASSERT_GE(documents.size(), 30u);
  std::size_t checked = 0;
  for (const auto& doc : documents) {
    for (const auto& text : variants(doc)) {
      EXPECT_EQ(compare_all(text), "") << text;
      ++checked;
    }
  }
  EXPECT_GT(checked, 500u);
}

TEST(RecordDifferential, HandMadeShapes) {
  const char* texts[] = {
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a","z":1}})",
      R"({"type":"content_block_delta","index":0,"delta":{"text":"a","type":"text_delta"}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","a":1,"text":"x","b":2}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","a":1,"a":2,"text":"x"}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","type":"input_json_delta","partial_json":"x"}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a","text":"b"}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta"}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":5}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":5,"text":"a"}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"mystery","index":0}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a"}} x)",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a"},"extra":[1,2]})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a"})",
      R"({"type":"message_stop"})",
      R"({"type":"message_stop","type":"ping"})",
      R"({"type":"ping","a":{"b":[]},"c":"d"})",
      R"(  {"type" : "ping" , "x" : 1 }  )",
      R"({"id":"m","type":"message","role":"assistant","model":"c","content":[{"type":"text","text":"a","q":1,"r":2},{"type":"tool_use","id":"t","name":"f","input":{}}],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":1,"output_tokens":2}})",
      R"({"model":"m","messages":[{"role":"assistant","tool_calls":[{"id":"c2","type":"custom","custom":{"name":"g","input":"x"}}]}]})",
  };
  for (const char* t : texts) {
    for (const auto& text : variants(t)) EXPECT_EQ(compare_all(text), "") << text;
  }
}

}  // namespace
}  // namespace norvane::differential
