// The file operations a local sink transaction goes through, replaceable so
// tests can make each step of Write and Commit fail.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "pkg/domain/sink.h"

namespace pgvaulter::adapters::storage::local {

// fsOps is the set of system calls a transaction makes after Begin. Each
// behaves like the system call of the same name: -1 and errno on failure.
struct fsOps {
  ssize_t (*write)(int fd, const void* buf, std::size_t n);
  int (*fsync)(int fd);
  int (*close)(int fd);
  int (*rename)(const char* from, const char* to);
  // openDir opens a directory read-only (close-on-exec) for an fsync.
  int (*openDir)(const char* path);
};

// systemFsOps returns the operations of the running system.
fsOps systemFsOps();

// newLocalSink is NewLocalSink with the transactions' file operations given.
[[nodiscard]] domain::SinkPtr newLocalSink(std::string dir, fsOps ops);

}  // namespace pgvaulter::adapters::storage::local
