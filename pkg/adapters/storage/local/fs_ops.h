// The file operations a local sink transaction goes through, replaceable so
// tests can make each step of Begin, Write and Commit fail.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "pkg/domain/sink.h"
#include "pkg/lib/fs/fs.h"

namespace pgvaulter::adapters::storage::local {

// fsOps is the set of system calls a transaction makes: those of its
// AtomicFile (see lib::fs::Ops), the positional write that pieces written
// at offsets go through, and the allocation of the file's room ahead of
// them.
struct fsOps : lib::fs::Ops {
  ssize_t (*pwrite)(int fd, const void* buf, std::size_t n, off_t off);
  int (*fallocate)(int fd, int mode, off_t off, off_t len);
};

// systemFsOps returns the operations of the running system.
inline fsOps systemFsOps() { return fsOps{lib::fs::SystemOps(), ::pwrite, ::fallocate}; }

// newLocalSink is NewLocalSink with the transactions' file operations given.
[[nodiscard]] domain::SinkPtr newLocalSink(std::string dir, fsOps ops);

}  // namespace pgvaulter::adapters::storage::local
