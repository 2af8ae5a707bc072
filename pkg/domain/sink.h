// Port of the backup logic: where backup objects are stored (Sink, SinkTx).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/lib/context/context.h"
#include "pkg/lib/errors/errors.h"
#include "pkg/lib/io/io.h"

namespace pgvaulter::domain {

using lib::errors::Error;
using lib::errors::Result;

// SinkTx is one object being written. Write any number of times, then Commit
// or Abort. Once finished (after the first Commit or Abort), Commit and Abort
// do nothing and return nil, and Write fails with "transaction already
// finished". Write, Commit and Abort may arrive from different threads.
class SinkTx : public lib::io::Writer {
 public:
  ~SinkTx() override = default;
  // Abort discards the object and everything written so far.
  [[nodiscard]] virtual Error Abort() = 0;
  // Commit makes the object durable and visible under its key. The
  // transaction is finished afterwards, whether or not it succeeded.
  [[nodiscard]] virtual Error Commit() = 0;
  // Write appends to the object (the Writer contract).
  lib::io::IoResult Write(lib::io::ConstByteSpan buf) override = 0;
};

using SinkTxPtr = std::unique_ptr<SinkTx>;

// Sink stores backup objects under keys, atomically.
class Sink {
 public:
  virtual ~Sink() = default;
  // Begin opens a transaction for key. Nothing is visible under key until the
  // transaction commits. On error no transaction exists.
  [[nodiscard]] virtual Result<SinkTxPtr> Begin(const std::string& key) = 0;
  // List returns the keys of committed objects whose key starts with prefix,
  // sorted.
  [[nodiscard]] virtual Result<std::vector<std::string>> List(const std::string& prefix) = 0;
  // Remove deletes the committed object under key.
  [[nodiscard]] virtual Error Remove(const std::string& key) = 0;
};

using SinkPtr = std::shared_ptr<Sink>;

}  // namespace pgvaulter::domain
