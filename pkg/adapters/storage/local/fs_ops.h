// The file operations a local sink transaction goes through, replaceable so
// tests can make each step of Begin, Write and Commit fail.
#pragma once

#include <string>

#include "pkg/domain/sink.h"
#include "pkg/lib/fs/fs.h"

namespace pgvaulter::adapters::storage::local {

// fsOps is the set of system calls a transaction makes (see lib::fs::Ops).
using fsOps = lib::fs::Ops;

// systemFsOps returns the operations of the running system.
inline fsOps systemFsOps() { return lib::fs::SystemOps(); }

// newLocalSink is NewLocalSink with the transactions' file operations given.
[[nodiscard]] domain::SinkPtr newLocalSink(std::string dir, fsOps ops);

}  // namespace pgvaulter::adapters::storage::local
