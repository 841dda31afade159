// Reads arbitrary bytes as JSON. Whatever is accepted must survive writing and reading back unchanged, and
// the validating scan must agree with the building reader; whatever is refused must name a position that lies
// inside the input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace {

using norvane::json::ReadError;

[[noreturn]] void fault(const char* what, std::string_view input) {
  std::fprintf(stderr, "%s (input of %zu bytes)\n", what, input.size());
  std::abort();
}

// The reported line and column must be those of some offset in [0, size]: the line's start lies inside the
// input and the column does not run past the input's end or across a line feed.
void check_position(const ReadError& e, std::string_view input) {
  if (!e.has_position) fault("a failure read from text carries no position", input);
  if (e.line < 1) fault("line below 1", input);
  std::size_t line_start = 0;
  for (std::size_t line = 1; line < e.line; ++line) {
    std::size_t nl = input.find('\n', line_start);
    if (nl == std::string_view::npos) fault("line beyond the input's last line", input);
    line_start = nl + 1;
  }
  if (line_start + e.column > input.size()) fault("column beyond the input's end", input);
  if (input.substr(line_start, e.column).find('\n') != std::string_view::npos)
    fault("column runs across a line feed", input);
}

bool same_error(const ReadError& a, const ReadError& b) {
  return a.message == b.message && a.line == b.line && a.column == b.column;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto parsed = norvane::json::parse(input);

  // The validating scan used for untagged unions accepts and refuses exactly what the building reader does.
  norvane::json::Reader scan(input);
  auto span = scan.skip_value();
  auto scan_status = span.ok() ? scan.finish() : norvane::json::ReadStatus(norvane::fail(span.error()));

  if (!parsed.ok()) {
    check_position(parsed.error(), input);
    if (scan_status.ok()) fault("the scan accepted what the reader refused", input);
    if (!same_error(scan_status.error(), parsed.error())) fault("the scan failed differently", input);
    return 0;
  }
  if (!scan_status.ok()) fault("the scan refused what the reader accepted", input);

  std::string once = norvane::json::to_string(*parsed);
  auto again = norvane::json::parse(once);
  if (!again.ok()) fault("the written text does not read back", input);
  if (!(*again == *parsed)) fault("the value read back differs", input);
  if (norvane::json::to_string(*again) != once) fault("the text written twice differs", input);
  return 0;
}
