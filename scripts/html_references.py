#!/usr/bin/env python3
"""Writes src/base/html_references.hpp: HTML's named character references, from the table Python carries
(html.entities.html5, the standard's list), as the escape reader of src/base/secrets.cpp reads them.

    python3 scripts/html_references.py > src/base/html_references.hpp
"""
import html.entities


def literal(data):
    """`data` (bytes) as C++ string literal text: printable ASCII as it is, every other byte in octal."""
    out = []
    for byte in data:
        if 0x20 <= byte < 0x7F and byte not in b'"\\?':
            out.append(chr(byte))
        else:
            out.append("\\%03o" % byte)
    return "".join(out)


def lines(pieces, indent, width=116):
    """The pieces joined into lines of at most `width` columns, each piece whole."""
    rows, row = [], indent
    for piece in pieces:
        if len(row) + len(piece) > width and row.strip():
            rows.append(row.rstrip())
            row = indent
        row += piece
    rows.append(row.rstrip())
    return "\n".join(rows)


def main():
    table = html.entities.html5
    named = sorted((name[:-1].encode(), value.encode()) for name, value in table.items() if name.endswith(";"))
    legacy = sorted(name.encode() for name in table if not name.endswith(";"))
    assert all(table[name.decode() + ";"] == table[name.decode()] for name in legacy)
    entries = [name + b";" + value for name, value in named]
    starts, at = [], 0
    for entry in entries:
        starts.append(at)
        at += len(entry)
    starts.append(at)
    assert at < 1 << 16
    print(f"""#pragma once
// HTML's named character references, as the standard lists them ({len(named)} names; made by
// scripts/html_references.py, which writes this file whole).
#include <cstdint>
#include <string_view>

namespace norvane::html {{

// Entry i is kReferences[kReferenceStarts[i], kReferenceStarts[i + 1]): the name, `;`, and the UTF-8 of what it
// stands for. Sorted by name.
inline constexpr std::string_view kReferences =
{lines(['"' + literal(entry) + '" ' for entry in entries], "    ")};

inline constexpr std::uint16_t kReferenceStarts[] = {{
{lines([f"{start}," + " " for start in starts], "    ")}
}};

// The names HTML also reads without their `;` (standing for what they do with it), sorted.
inline constexpr std::string_view kWithoutSemicolon[] = {{
{lines([f'"{name.decode()}",' + " " for name in legacy], "    ")}
}};

}}  // namespace norvane::html""")


if __name__ == "__main__":
    main()
