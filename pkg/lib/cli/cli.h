// A small command-line parser: a tree of commands with typed long flags,
// generated help and usage texts, a `help` subcommand and a `completion`
// subcommand that writes bash, zsh and fish completion scripts.
//
// Syntax understood by Command::Execute:
//   - long flags as `--name value` or `--name=value` (`--name=` gives the
//     empty value); a boolean flag takes no separate value (`--b`, `--b=false`);
//   - one-letter shorthands (`-h`), grouped for booleans (`-ab`), with the
//     value attached (`-pVALUE`, `-p=VALUE`) or in the next word;
//   - `--` ends the flags, everything after it is a positional argument;
//   - flags and positional arguments may be mixed in any order.
// Not thread-safe: build the tree and run it on one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pkg/lib/context/context.h"
#include "pkg/lib/errors/errors.h"
#include "pkg/lib/io/io.h"

namespace pgvaulter::lib::cli {

using errors::Error;
using Duration = std::chrono::nanoseconds;
using StringList = std::vector<std::string>;

// FlagType is the kind of value a flag carries; it decides how the flag's
// text is parsed and which placeholder its help line shows.
enum class FlagType {
  Bool,        // placeholder none; true, false, 1, 0, t, f (any letter case)
  String,      // "string"; the text verbatim
  Int64,       // "int"; see ParseInt64
  Uint16,      // "uint16"; see ParseUint16
  Duration,    // "duration"; the duration syntax of pkg/lib/duration
  StringList,  // "strings"; see ParseCSV; repeating the flag appends
};

using FlagValue =
    std::variant<bool, std::string, std::int64_t, std::uint16_t, Duration, StringList>;

// Flag is one named option of a command. Its value starts as the default
// given at registration and changes only while the command line is parsed.
class Flag {
 public:
  Flag(std::string name, char shorthand, FlagType type, FlagValue def, std::string help);

  const std::string& Name() const { return name_; }
  char Shorthand() const { return shorthand_; }
  FlagType Type() const { return type_; }
  const std::string& Help() const { return help_; }
  // Changed reports whether the last parsed command line set this flag, even
  // to its default or an empty value.
  bool Changed() const { return changed_; }
  const FlagValue& Value() const { return value_; }
  // Choices are the values shell completion offers for this flag (empty:
  // file names). They are a hint; Set does not check them.
  const std::vector<std::string>& Choices() const { return choices_; }
  void SetChoices(std::vector<std::string> choices) { choices_ = std::move(choices); }
  const FlagValue& Default() const { return default_; }

  // The typed getters return the current value; asking for the wrong type
  // yields the type's zero value.
  bool GetBool() const;
  std::string GetString() const;
  std::int64_t GetInt64() const;
  std::uint16_t GetUint16() const;
  Duration GetDuration() const;
  StringList GetStringList() const;

  // Set parses text as this flag's type and stores it (appending for a
  // list flag that was already set). Returns the reason for a refusal, e.g.
  // "invalid integer"; the caller adds which flag and which text.
  [[nodiscard]] Error Set(std::string_view text);
  // Reset restores the default and clears Changed.
  void Reset();

 private:
  std::string name_;
  char shorthand_;
  FlagType type_;
  FlagValue default_;
  FlagValue value_;
  std::string help_;
  std::vector<std::string> choices_;
  bool changed_ = false;
};

// FlagSet holds the flags of one command, in registration order. Adding a
// flag whose name or shorthand is already taken replaces nothing and
// returns the existing flag.
class FlagSet {
 public:
  Flag& Bool(std::string name, bool def, std::string help, char shorthand = 0);
  Flag& String(std::string name, std::string def, std::string help, char shorthand = 0);
  Flag& Int64(std::string name, std::int64_t def, std::string help, char shorthand = 0);
  Flag& Uint16(std::string name, std::uint16_t def, std::string help, char shorthand = 0);
  Flag& DurationFlag(std::string name, Duration def, std::string help, char shorthand = 0);
  Flag& StringListFlag(std::string name, StringList def, std::string help, char shorthand = 0);

  // Lookup returns the flag with that long name, or nullptr.
  Flag* Lookup(std::string_view name);
  const Flag* Lookup(std::string_view name) const;
  // LookupShorthand returns the flag with that one-letter name, or nullptr.
  Flag* LookupShorthand(char c);

  // All returns the flags in registration order.
  const std::vector<std::unique_ptr<Flag>>& All() const { return flags_; }
  // Usages returns the aligned "Flags:" block body, one line per flag,
  // sorted by name.
  std::string Usages() const;
  void ResetAll();

 private:
  Flag& add(std::string name, char shorthand, FlagType type, FlagValue def, std::string help);
  std::vector<std::unique_ptr<Flag>> flags_;
};

class Command;

// Action runs a command. It receives the command (for its flags and
// context) and the positional arguments, and returns nil or an error.
using Action = std::function<Error(Command& cmd, const std::vector<std::string>& args)>;

// Command is a node of the command tree. A command with an action is
// runnable; a command without one only groups subcommands and shows its
// help when run. Every command has a -h/--help flag. Commands do not own
// the children passed to AddCommand; those must outlive the tree.
class Command {
 public:
  Command(std::string name, std::string shortDesc, Action action = nullptr);
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;
  // The destructor leaves the parent's list and detaches the children, so
  // a parent and its children may be destroyed in either order.
  ~Command();

  const std::string& Name() const { return name_; }
  const std::string& Short() const { return short_; }
  // SetLong sets the text help shows in place of the one-line description.
  void SetLong(std::string text) { long_ = std::move(text); }
  // SetArgsUsage sets what the usage line shows for positional arguments,
  // e.g. "[command]" for the help command.
  void SetArgsUsage(std::string text) { argsUsage_ = std::move(text); }
  void SetAction(Action a) { action_ = std::move(a); }
  // SetVersion gives the command a --version flag: given, Execute writes
  // text (ended by a newline if it lacks one) to Out() and runs nothing.
  void SetVersion(std::string text);
  // EnableCompletionFlag gives a command without subcommands a
  // --completion SHELL flag that writes its bash, zsh or fish completion
  // script to Out() and runs nothing (a command with subcommands has the
  // completion subcommand instead).
  void EnableCompletionFlag();
  bool Runnable() const { return static_cast<bool>(action_); }

  // AddCommand attaches child (not owned) and makes this its parent.
  void AddCommand(Command* child);
  const std::vector<Command*>& Commands() const { return children_; }
  Command* Parent() const { return parent_; }
  Command& Root();
  // Path is the names from the root down to this command, space-separated.
  std::string Path() const;

  FlagSet& Flags() { return flags_; }
  const FlagSet& Flags() const { return flags_; }

  // Context is the cancellation context handed down by Execute (Background
  // before any run).
  const context::Context& Context() const { return ctx_; }

  // SetOut and SetErr choose where help and errors go; children use their
  // parent's streams. Defaults: the process's standard output and error.
  void SetOut(io::Writer* w) { out_ = w; }
  void SetErr(io::Writer* w) { err_ = w; }
  io::Writer& Out();
  io::Writer& Err();

  // UsageString returns the usage text: usage line(s), available commands,
  // flags and, for a command with subcommands, the closing hint line.
  std::string UsageString();
  // HelpString returns the description (long if set, else short), an empty
  // line and the usage text.
  std::string HelpString();

  // Execute runs the tree from this (root) command with a background
  // context; see ExecuteContext.
  Error Execute(const std::vector<std::string>& args);
  // ExecuteContext finds the command the arguments name, parses its flags
  // and runs its action with ctx. Help goes to Out() and yields nil. A
  // failure is printed to Err() ("Error: <message>" and the usage text, or
  // for an unknown command the "Run '<path> --help' for usage." line) and
  // returned. Adds the standard help and completion subcommands to a root
  // with subcommands on first use; resets every flag of the tree first, so
  // a tree may be executed more than once.
  Error ExecuteContext(const context::Context& ctx, const std::vector<std::string>& args);

 private:
  friend struct commandAccess;
  std::string name_;
  std::string short_;
  std::string long_;
  std::string argsUsage_;
  std::string version_;
  Action action_;
  FlagSet flags_;
  std::vector<Command*> children_;
  Command* parent_ = nullptr;
  context::Context ctx_;
  io::Writer* out_ = nullptr;
  io::Writer* err_ = nullptr;
  std::vector<std::unique_ptr<Command>> owned_;  // help and completion
  bool standardAdded_ = false;
};

// ErrInvalidInteger and ErrOutOfRange are the refusals of ParseInt64 and
// ParseUint16 ("invalid integer", "value out of range").
inline const Error ErrInvalidInteger = errors::New("invalid integer");
inline const Error ErrOutOfRange = errors::New("value out of range");

// ParseInt64 reads an integer with an optional sign, in decimal, or with a
// prefix 0x (hexadecimal), 0o (octal) or 0b (binary); a leading 0 alone
// also means octal. Errors: ErrInvalidInteger, ErrOutOfRange (a malformed
// text is invalid even when it is also too long).
errors::Result<std::int64_t> ParseInt64(std::string_view text);
// ParseUint16 reads the same forms without a sign, within 0..65535.
// Errors: ErrInvalidInteger, ErrOutOfRange.
errors::Result<std::uint16_t> ParseUint16(std::string_view text);
// ParseBool accepts 1, 0, t, f, true, false in any letter case.
errors::Result<bool> ParseBool(std::string_view text);
// ParseCSV splits one line of comma-separated values. A value that starts
// with a double quote runs to the closing quote and may hold commas; "" in
// it stands for one quote. The empty text gives an empty list.
errors::Result<StringList> ParseCSV(std::string_view text);
// Quote returns text in double quotes with backslash escapes for quotes,
// backslashes, control characters and bytes that are not valid UTF-8.
std::string Quote(std::string_view text);
// Suggestions returns the names that are within two edits of word or begin
// with it, letter case ignored, in the order given.
std::vector<std::string> Suggestions(std::string_view word, const std::vector<std::string>& names);

// BashCompletion, ZshCompletion and FishCompletion return a completion
// script for the tree under root, completing subcommand names and flags.
std::string BashCompletion(Command& root);
std::string ZshCompletion(Command& root);
std::string FishCompletion(Command& root);

// Stdout and Stderr are writers on file descriptors 1 and 2 (each Write
// retried until all bytes are out). They live for the whole process.
io::Writer& Stdout();
io::Writer& Stderr();

}  // namespace pgvaulter::lib::cli
