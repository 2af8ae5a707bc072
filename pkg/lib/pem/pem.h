// PEM textual encoding (RFC 7468) with standard base64 (RFC 4648): decoding
// of the first block in a text and encoding of one block.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pgvaulter::lib::pem {

using Bytes = std::vector<std::uint8_t>;

// Block is one decoded PEM block: the label of its BEGIN/END lines and the
// decoded body.
struct Block {
  std::string label;
  Bytes body;
};

// Decode finds the first BEGIN line in text and decodes the block it opens.
// Text before the BEGIN line and everything after the matching END line are
// ignored. Lines of the form "name: value" right after the BEGIN line are
// skipped; spaces, tabs, CR and LF inside the body are ignored. It returns
// nullopt when there is no BEGIN line, or when the first block is malformed:
// no END line with the same label, a character outside the base64 alphabet,
// or bad padding (missing, misplaced, or with non-zero unused bits). Later
// blocks are never consulted. Decode runs in time linear in text.size(), and
// the body buffer is allocated once, so a secret body leaves no stray copies;
// on failure the partial body is wiped.
std::optional<Block> Decode(std::string_view text);

// Encode returns the block as "-----BEGIN <label>-----\n", the body in
// base64 lines of 64 characters, each ending in "\n", and
// "-----END <label>-----\n". An empty body gives no body lines.
std::string Encode(std::string_view label, std::span<const std::uint8_t> body);

}  // namespace pgvaulter::lib::pem
