#pragma once
// Strict YAML reading for roster files: libyaml's event parser underneath, and on top a flat event array that
// the typed readers walk with aliases followed, positions kept, plain scalars resolved by the YAML 1.2 core
// schema, and every limit (nesting, alias expansion) enforced while walking.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace norvane::registry {

// A position in the text, counted from 0 as libyaml does; messages print it from 1.
struct YamlMark {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};

// A failure of the YAML reader: the path of the node being read, the message and the node's position. The
// text is "{path}: {message} at line {} column {}", the path left out at the root and the position left out
// at the document's first character.
struct YamlError {
  std::string path;
  std::string message;
  std::optional<YamlMark> mark;

  std::string to_string() const;
};

enum class YamlEventKind : std::uint8_t { Scalar, Alias, SequenceStart, SequenceEnd, MappingStart, MappingEnd };

// What a node's tag means to the readers. Core tags other than `!!str` change nothing about how a plain
// scalar resolves; a local tag (`!name`) names an enumeration variant.
enum class YamlTag : std::uint8_t { None, Str, Core, Local };

struct YamlEvent {
  YamlEventKind kind;
  bool plain = false;  // scalars only: written without quotes or block indicators
  YamlTag tag = YamlTag::None;
  YamlMark mark;
  // Start events: index of the matching end event. Aliases: index of the anchored node's event.
  std::uint32_t link = 0;
  std::size_t text_offset = 0;  // scalar text, or the local tag's name for tagged nodes (in the arena)
  std::uint32_t text_size = 0;
  std::size_t tag_offset = 0;
  std::uint32_t tag_size = 0;
};

// How the core schema reads a scalar.
struct YamlScalar {
  enum class Kind : std::uint8_t { Null, Bool, UInt, NegInt, Float, String };
  Kind kind = Kind::String;
  bool boolean = false;
  std::uint64_t uint = 0;
  std::int64_t int64 = 0;
  double number = 0;
};

class YamlDocument;

// A node of a document: an index into its event array. Cheap to copy.
class YamlNode {
 public:
  YamlNode(const YamlDocument* doc, std::uint32_t index) : doc_(doc), index_(index) {}

  std::uint32_t index() const { return index_; }
  const YamlEvent& event() const;
  YamlEventKind kind() const { return event().kind; }
  bool is_mapping() const { return kind() == YamlEventKind::MappingStart; }
  bool is_sequence() const { return kind() == YamlEventKind::SequenceStart; }
  bool is_scalar() const { return kind() == YamlEventKind::Scalar; }
  bool is_alias() const { return kind() == YamlEventKind::Alias; }
  YamlMark mark() const { return event().mark; }
  // Scalars: the text as delivered (quotes and escapes resolved).
  std::string_view text() const;
  // Tagged nodes: the tag's name without its `!` (local tags only).
  std::string_view local_tag() const;

  // A plain, untagged scalar with no characters: what a key followed by nothing holds.
  bool is_empty_value() const;
  // A YAML null: an unquoted, untagged `~`, `null`, `Null`, `NULL` or empty value.
  bool is_null() const;
  // A plain scalar spelt as a null, whatever its tag.
  bool holds_null_text() const;
  // The core schema's reading of a scalar; a quoted or `!!str` scalar is always a string.
  YamlScalar resolve() const;

  // Children of a mapping (key, value, key, value, ...) or a sequence, in document order.
  YamlNode first_child() const { return {doc_, index_ + 1}; }
  YamlNode next_sibling() const;
  bool is_end() const;

 private:
  const YamlDocument* doc_;
  std::uint32_t index_;
};

class YamlDocument {
 public:
  // Parses a text that must hold exactly one YAML document and reads that document once as plain YAML of any
  // shape, refusing a key repeated within one mapping, nesting beyond the limit and runaway alias expansion.
  // No document: "EOF while parsing a value"; more than one: "deserializing from YAML containing more than one
  // document is not supported"; libyaml's syntax errors with their own texts and positions.
  static Expected<YamlDocument, YamlError> load(std::string_view text);

  YamlNode root() const { return {this, 0}; }
  // Mappings, sequences, scalars and aliases, ends counted: the measure of the alias budgets.
  std::size_t event_count() const { return events_.size(); }
  const YamlEvent& event(std::uint32_t index) const { return events_[index]; }
  std::string_view arena(std::size_t offset, std::size_t size) const { return {arena_.data() + offset, size}; }

 private:
  std::vector<YamlEvent> events_;
  std::string arena_;
  friend class YamlParser;
};

// Walks one document for one reading: follows aliases under the document's alias budgets, counts nesting, and
// tracks the path from the root so that a failure can say where it happened. A fresh reader per reading.
class YamlReader {
 public:
  explicit YamlReader(const YamlDocument& doc);

  YamlNode root() const { return doc_->root(); }

  // Follows an alias to its anchored node (repeatedly); the node itself otherwise.
  Expected<YamlNode, YamlError> follow(YamlNode node);

  // Enters a mapping or sequence: one level of the nesting budget until the matching leave().
  Expected<Unit, YamlError> enter(YamlNode at);
  void leave() { --depth_; }

  void push_key(std::string_view key) { path_.push_back(PathSegment{key}); }
  void push_index(std::size_t index) { path_.push_back(PathSegment{index}); }
  void push_unknown() { path_.push_back(PathSegment{Unknown{}}); }
  void pop() { path_.pop_back(); }

  // A failure at `at`, carrying the current path.
  YamlError error(YamlNode at, std::string message) const;
  // "invalid type: {found}, expected {expected}" at `at`.
  YamlError invalid_type(YamlNode at, std::string_view expected) const;

 private:
  struct Unknown {};
  using PathSegment = std::variant<std::string_view, std::size_t, Unknown>;

  std::string path_text() const;

  const YamlDocument* doc_;
  std::vector<PathSegment> path_;
  std::size_t depth_ = 0;
  std::size_t jumps_ = 0;
  std::size_t replayed_ = 0;
  std::size_t max_jumps_;
  std::size_t max_replayed_;
};

// The found-value text of a type error: "map", "sequence", "unit value", "boolean `{}`", "integer `{}`",
// "floating point `{}`", "string {}", or "enum" for a node under a local tag (unless `ignore_tag`). The node
// must not be an alias.
std::string describe_yaml_node(YamlNode node, bool ignore_tag = false);

// An unsigned integer in a plain scalar as the core schema writes it: decimal without leading zeros, or 0x, 0o
// or 0b digits, with at most one `+` in front; false for anything else, a value beyond 64 bits included.
bool parse_yaml_count(YamlNode node, std::uint64_t& out);

}  // namespace norvane::registry
