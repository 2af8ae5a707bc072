// Process start-up that every program runs first thing in main, before any
// file is opened or thread started: the standard descriptors, the signal
// dispositions inherited from whoever started the process, and core dumps.
#pragma once

namespace pgvaulter::lib::startup {

// Init prepares the process:
//   - each of fds 0, 1 and 2 that is closed is opened on /dev/null, so no
//     file, pipe or socket the program opens later can take its number and
//     receive its standard output or error;
//   - SIGPIPE is ignored, so a write to a pipe or socket whose reader has
//     gone fails with EPIPE instead of ending the process;
//   - SIGCHLD is reset to its default action (a parent that ignores it makes
//     the system reap children before they can be waited for);
//   - the process is made non-dumpable and its core limit set to 0, so a
//     crash never writes the secrets it holds (passwords, private keys) to
//     a core file, and other processes of the same user cannot attach to it
//     or read its memory.
// Children started through lib/process get every signal back at its
// default action; the core limit of 0 is inherited. If /dev/null cannot be
// opened onto a closed standard descriptor the process cannot run safely:
// Init writes a line to standard error when that is open and ends the
// process with status 1. Call it once, from the main thread, before
// anything else. Not thread-safe.
void Init();

}  // namespace pgvaulter::lib::startup
