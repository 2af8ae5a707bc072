// Lexical path handling and file-system error values naming the path.
#pragma once

#include <string>
#include <string_view>

#include "pkg/lib/errors/errors.h"

namespace pgvaulter::lib::fspath {

// CleanPath resolves a path lexically: single separators, no "." elements,
// ".." removed together with the element before it ("." for nothing left).
std::string CleanPath(std::string_view p);

// JoinPath joins dir and name with one separator and cleans the result; an
// empty dir yields name alone (relative to the working directory).
std::string JoinPath(const std::string& dir, const std::string& name);

// PathError returns "<op> <path>: <system message for err>".
errors::Error PathError(std::string_view op, const std::string& path, int err);

}  // namespace pgvaulter::lib::fspath
