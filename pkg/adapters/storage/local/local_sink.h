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
// Begin opens the directory once and creates key + ".tmp" in it exclusively,
// without following a link, with mode 0644 before the umask, and holds it
// locked (flock) while the transaction is open. An existing temporary file is
// removed and created anew only when it is a regular file of the running user
// that nobody holds locked (left by a run that died); a temporary file locked
// by a transaction still open in this or another process refuses the Begin
// with "lock <path>: another backup is writing this file", and anything else
// under that name (a link, a directory, another user's file) with "refusing
// <path>: ..."; in both cases the name is left untouched.
//
// Commit fsyncs and closes the file, checks that the temporary name still
// holds the file written, renames it to the final name without ever
// replacing a file there ("backup file already exists: <path>"), then fsyncs
// the directory; after a failure before the rename the temporary file stays
// (a file that is not ours under its name is never touched), after a failed
// directory fsync the object is already complete under its final name and
// the error says that its durability is unknown. Abort removes the temporary
// file (while its name still holds it) and never fails. Dropping a
// transaction that was neither committed nor aborted aborts it.
//
// Write sends writes of whole 4 KiB blocks, from 4 KiB-aligned memory at
// aligned offsets, to the file with O_DIRECT, bypassing the page cache; the
// first write that is not (the last, shorter piece of a stream), and every
// write after it, goes through the page cache, as does everything on a file
// system that refuses O_DIRECT. The file and every rule above are the same
// either way.
//
// Transactions are also io::WriterAt: WriteAt writes at an offset under the
// same rules, and direct writes at offsets run side by side, so that
// several pieces of a stream can be on their way to the disk at once. For
// them the file's room is allocated ahead (where the file system can), and
// Commit first cuts the file back to the furthest byte written; should that
// fail, the temporary file, which does not hold the object as written, is
// removed. Write appends after the furthest byte written by either. Commit
// and Abort wait for the writes in flight.
//
// Failures other than ErrTransactionFinished are the system's file errors
// naming the path ("open <path>: No such file or directory"), without any
// context prefix. Transactions on different keys are independent; Write,
// WriteAt, Commit and Abort of one transaction may come from different
// threads.
[[nodiscard]] domain::SinkPtr NewLocalSink(std::string dir);

}  // namespace pgvaulter::adapters::storage::local
