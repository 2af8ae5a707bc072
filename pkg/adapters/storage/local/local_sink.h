// The local sink: backup objects as files in one directory, each written
// under a temporary name, flushed, renamed into place and made durable by a
// flush of the directory.
#pragma once

#include <string>

#include "pkg/domain/sink.h"
#include "pkg/lib/errors/errors.h"

namespace pgvaulter::adapters::storage::local {

// ErrTransactionFinished is what Write returns once the transaction has been
// committed or aborted.
inline const lib::errors::Error ErrTransactionFinished =
    lib::errors::New("transaction already finished");

// NewLocalSink returns a sink that stores each object as the file `dir`/key
// (`dir` used as given; empty means the working directory). It does nothing
// else: the directory must exist and be writable when a transaction begins.
//
// Begin creates or reuses key + ".tmp" (mode 0666 before the umask), takes an
// exclusive advisory lock on it and empties it; a temporary file locked by a
// transaction still open in this or another process refuses the Begin with
// "lock <path>: another backup is writing this file" and is left untouched.
// Commit fsyncs, closes, renames over any existing file, then fsyncs the
// directory; after a failure before the rename the temporary file stays, after
// one past it the object is already complete under its final name. Abort
// removes the temporary file and never fails. Dropping a transaction that was
// neither committed nor aborted aborts it.
//
// Failures other than ErrTransactionFinished are the system's file errors
// naming the path ("open <path>: No such file or directory"), without any
// context prefix. Transactions on different keys are independent; Write,
// Commit and Abort of one transaction may come from different threads.
[[nodiscard]] domain::SinkPtr NewLocalSink(std::string dir);

}  // namespace pgvaulter::adapters::storage::local
