/*
 * Implements a small command-line framework: typed flags, a tree of commands, and the help and
 * completion output. A run starts at the root, which adds its standard subcommands, resets the
 * flags of the whole tree, walks the words down to one command and parses the remaining words
 * against that command's flags. Version, completion and help requests are answered next, and
 * otherwise the command's action runs. Commands refer to each other by plain pointers, and only
 * the built-in ones are owned by the root.
 */
#include "pkg/lib/cli/cli.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "pkg/lib/duration/duration.h"

namespace pgvaulter::lib::cli {

namespace {

// Writes straight to a descriptor that it does not own and never closes.
class fdWriter final : public io::Writer {
 public:
  explicit fdWriter(int fd) : fd_(fd) {}
  io::IoResult Write(io::ConstByteSpan buf) override {
    std::size_t done = 0;
    // write may accept only part of the buffer. If 4 of 10 bytes go out, the next pass starts at
    // offset 4 with 6 left. An empty buffer makes no system call.
    while (done < buf.size()) {
      ssize_t n = ::write(fd_, buf.data() + done, buf.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        // done tells the caller how much went out before the failure.
        return {done, errors::Errno("write", "", errno)};
      }
      done += static_cast<std::size_t>(n);
    }
    return {done, Error()};
  }

 private:
  int fd_;
};

// Drops write failures, so printing help or an error never replaces the result that the command
// returns.
void write(io::Writer& w, std::string_view text) { (void)io::WriteAll(w, io::AsBytes(text)); }

// Bool has no placeholder because its help line shows no value.
const char* placeholder(FlagType t) {
  switch (t) {
    case FlagType::Bool:
      return "";
    case FlagType::String:
      return "string";
    case FlagType::Int64:
      return "int";
    case FlagType::Uint16:
      return "uint16";
    case FlagType::Duration:
      return "duration";
    case FlagType::StringList:
      return "strings";
  }
  return "";
}

// defaultText is the "(default ...)" note of a help line, empty for a zero
// default so that flags without a default of their own show none.
std::string defaultText(const Flag& f) {
  // Reads the declared default rather than the current value, so help looks the same after flags
  // were parsed. Each std::get below relies on the stored alternative matching Type() and throws
  // otherwise.
  const FlagValue& v = f.Default();
  switch (f.Type()) {
    case FlagType::Bool:
      return std::get<bool>(v) ? " (default true)" : "";
    case FlagType::String: {
      const auto& s = std::get<std::string>(v);
      return s.empty() ? "" : " (default " + Quote(s) + ")";
    }
    case FlagType::Int64: {
      auto n = std::get<std::int64_t>(v);
      return n == 0 ? "" : " (default " + std::to_string(n) + ")";
    }
    case FlagType::Uint16: {
      auto n = std::get<std::uint16_t>(v);
      return n == 0 ? "" : " (default " + std::to_string(n) + ")";
    }
    case FlagType::Duration: {
      auto d = std::get<Duration>(v);
      return d.count() == 0 ? "" : " (default " + duration::Format(d) + ")";
    }
    case FlagType::StringList: {
      const auto& l = std::get<StringList>(v);
      if (l.empty()) return "";
      // A default of a and b is shown as (default [a,b]).
      std::string out = " (default [";
      for (std::size_t i = 0; i < l.size(); ++i) {
        if (i) out += ',';
        out += l[i];
      }
      return out + "])";
    }
  }
  return "";
}

// flagLabel names a flag in error messages the way its help line does.
std::string flagLabel(const Flag& f) {
  // With a shorthand the label reads "-h, --help", without one just "--help".
  std::string out;
  if (f.Shorthand()) {
    out = "-";
    out += f.Shorthand();
    out += ", ";
  }
  return out + "--" + f.Name();
}

Error invalidArgument(const Flag& f, std::string_view value, const Error& why) {
  return errors::New("invalid argument " + Quote(value) + " for " + Quote(flagLabel(f)) +
                     " flag: " + why.Message());
}

std::string trimRight(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t')) s.pop_back();
  return s;
}

// Sorts a copy, so the command keeps its children in the order they were added.
std::vector<Command*> sortedChildren(const Command& c) {
  std::vector<Command*> out = c.Commands();
  std::sort(out.begin(), out.end(),
            [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
  return out;
}

// Matches the whole name exactly and returns null when no child has it.
Command* findChild(const Command& c, std::string_view name) {
  for (Command* child : c.Commands()) {
    if (child->Name() == name) return child;
  }
  return nullptr;
}

// takesNextWord reports whether flag word `arg` (no '=') of cmd reads its
// value from the following word, so the command search can step over it.
bool takesNextWord(Command& cmd, std::string_view arg) {
  if (arg.starts_with("--")) {
    std::string_view name = arg.substr(2);
    // With "=" the word already carries its value.
    if (name.find('=') != std::string_view::npos) return false;
    const Flag* f = cmd.Flags().Lookup(name);
    return f && f->Type() != FlagType::Bool;
  }
  for (std::size_t j = 1; j < arg.size(); ++j) {
    const Flag* f = cmd.Flags().LookupShorthand(arg[j]);
    if (!f) return false;
    // Booleans can be grouped ahead of a value flag. If v is Bool and p takes a value, "-vp" ends
    // at p and needs the next word, while "-p80" holds its value and does not.
    if (f->Type() != FlagType::Bool) return j + 1 == arg.size();
  }
  return false;
}

// unknownFlag returns parseFlags' refusal of flag word arg when cmd has no
// such flag, else nil.
Error unknownFlag(Command& cmd, std::string_view arg) {
  if (arg.starts_with("--")) {
    std::string_view name = arg.substr(2);
    // Without "=" find returns npos, and substr then keeps the whole name.
    name = name.substr(0, name.find('='));
    // An empty name, as in "--=x", is passed over here so that parseFlags can refuse it as bad
    // syntax.
    if (name.empty() || cmd.Flags().Lookup(name)) return Error();
    return errors::New("unknown flag: --" + std::string(name));
  }
  for (std::size_t j = 1; j < arg.size(); ++j) {
    const Flag* f = cmd.Flags().LookupShorthand(arg[j]);
    if (!f) {
      return errors::New(std::string("unknown shorthand flag: '") + arg[j] + "' in " +
                         std::string(arg));
    }
    if (f->Type() != FlagType::Bool) break;  // the rest of the word is its value
  }
  return Error();
}

// The outcome of the command search: the command reached, the words left for parseFlags, and an
// error if the search stopped early. cmd is set even with an error, because the message is printed
// through it.
struct found {
  Command* cmd = nullptr;
  std::vector<std::string> rest;
  Error err;
};

// parseFlags sets cmd's flags from args and returns the positional words.
errors::Result<std::vector<std::string>> parseFlags(Command& cmd,
                                                    const std::vector<std::string>& args) {
  std::vector<std::string> positional;
  FlagSet& fs = cmd.Flags();
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Everything after "--" is positional, even words that start with a dash.
    if (a == "--") {
      positional.insert(positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                        args.end());
      break;
    }
    // A lone "-" and an empty word count as positional. The size test comes first so that a[1]
    // below exists.
    if (a.size() < 2 || a[0] != '-') {
      positional.push_back(a);
      continue;
    }
    if (a[1] == '-') {
      std::string_view body = std::string_view(a).substr(2);
      // Only the first "=" separates name and value, so "--name=a=b" gives the value "a=b".
      std::size_t eq = body.find('=');
      std::string_view name = body.substr(0, eq);
      if (name.empty() || name[0] == '-' || name[0] == '=') {
        return errors::Unexpected(errors::New("bad flag syntax: " + a));
      }
      Flag* f = fs.Lookup(name);
      if (!f) return errors::Unexpected(errors::New("unknown flag: --" + std::string(name)));
      std::string value;
      if (eq != std::string_view::npos) {
        value = std::string(body.substr(eq + 1));
      } else if (f->Type() == FlagType::Bool) {
        // A Bool never consumes the following word: in "--flag false" the word false stays
        // positional. Switching one off takes "--flag=false".
        value = "true";
      } else if (i + 1 < args.size()) {
        // The next word is taken whatever it looks like, even with a leading dash, and ++i keeps
        // it from being parsed again.
        value = args[++i];
      } else {
        return errors::Unexpected(errors::New("flag needs an argument: --" + std::string(name)));
      }
      // Flags set before the failing one keep their new values until the next run resets the tree.
      if (Error e = f->Set(value)) return errors::Unexpected(invalidArgument(*f, value, e));
      continue;
    }
    // One or more shorthands: booleans may be grouped, a value flag takes
    // the rest of the word or the next word.
    for (std::size_t j = 1; j < a.size(); ++j) {
      char c = a[j];
      Flag* f = fs.LookupShorthand(c);
      if (!f) {
        return errors::Unexpected(
            errors::New(std::string("unknown shorthand flag: '") + c + "' in " + a));
      }
      std::string value;
      bool last = true;
      // "-p=80" gives p the value 80, and the "=" form works for a Bool too.
      if (j + 1 < a.size() && a[j + 1] == '=') {
        value = a.substr(j + 2);
      } else if (f->Type() == FlagType::Bool) {
        value = "true";
        // Only a Bool without "=" lets the loop go on to the next letter as another flag.
        last = false;
      } else if (j + 1 < a.size()) {
        value = a.substr(j + 1);
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        return errors::Unexpected(
            errors::New(std::string("flag needs an argument: '") + c + "' in " + a));
      }
      if (Error e = f->Set(value)) return errors::Unexpected(invalidArgument(*f, value, e));
      if (last) break;
    }
  }
  return positional;
}

// Needed before each run: flags keep their values between runs, and a list flag would otherwise
// append to the words of the previous one.
void resetTree(Command& c) {
  c.Flags().ResetAll();
  for (Command* child : c.Commands()) resetTree(*child);
}

}  // namespace

// The local static is built on first use, and the returned reference stays valid across calls.
io::Writer& Stdout() {
  static fdWriter w(1);
  return w;
}

io::Writer& Stderr() {
  static fdWriter w(2);
  return w;
}

// ---- Flag ----

Flag::Flag(std::string name, char shorthand, FlagType type, FlagValue def, std::string help)
    : name_(std::move(name)),
      shorthand_(shorthand),
      type_(type),
      default_(def),
      value_(std::move(def)),
      help_(std::move(help)) {}

// The getters return a zero value when the flag holds another type, so asking for the wrong type
// does not throw.
bool Flag::GetBool() const {
  const bool* v = std::get_if<bool>(&value_);
  return v ? *v : false;
}
std::string Flag::GetString() const {
  const std::string* v = std::get_if<std::string>(&value_);
  return v ? *v : std::string();
}
std::int64_t Flag::GetInt64() const {
  const std::int64_t* v = std::get_if<std::int64_t>(&value_);
  return v ? *v : 0;
}
std::uint16_t Flag::GetUint16() const {
  const std::uint16_t* v = std::get_if<std::uint16_t>(&value_);
  return v ? *v : 0;
}
Duration Flag::GetDuration() const {
  const Duration* v = std::get_if<Duration>(&value_);
  return v ? *v : Duration::zero();
}
StringList Flag::GetStringList() const {
  const StringList* v = std::get_if<StringList>(&value_);
  return v ? *v : StringList();
}

// Parses first and stores afterwards, so a refused text leaves both the value and the changed mark
// as they were. String accepts any text; its choices are not checked here.
Error Flag::Set(std::string_view text) {
  switch (type_) {
    case FlagType::Bool: {
      auto v = ParseBool(text);
      if (!v) return v.error();
      value_ = *v;
      break;
    }
    case FlagType::String:
      value_ = std::string(text);
      break;
    case FlagType::Int64: {
      auto v = ParseInt64(text);
      if (!v) return v.error();
      value_ = *v;
      break;
    }
    case FlagType::Uint16: {
      auto v = ParseUint16(text);
      if (!v) return v.error();
      value_ = *v;
      break;
    }
    case FlagType::Duration: {
      auto v = duration::Parse(text);
      if (!v) return v.error();
      value_ = *v;
      break;
    }
    case FlagType::StringList: {
      auto v = ParseCSV(text);
      if (!v) return v.error();
      // The first occurrence replaces the default; later ones append.
      if (!changed_) {
        value_ = std::move(*v);
      } else {
        // With the default [x], setting "a,b" and then "c" leaves [a, b, c].
        auto& list = std::get<StringList>(value_);
        list.insert(list.end(), v->begin(), v->end());
      }
      break;
    }
  }
  // Set only on success. The list case above relies on it to tell the first occurrence, and
  // ExecuteContext uses it to see whether --completion was given.
  changed_ = true;
  return Error();
}

void Flag::Reset() {
  value_ = default_;
  changed_ = false;
}

// ---- FlagSet ----

Flag& FlagSet::add(std::string name, char shorthand, FlagType type, FlagValue def,
                   std::string help) {
  // A name that is already taken returns the existing flag unchanged, and the new type, default
  // and help are ignored. This makes repeated declarations harmless, and "help", declared by the
  // Command constructor, cannot be redefined.
  if (Flag* f = Lookup(name)) return *f;
  // A shorthand in use stays with its first owner; the new flag is then reachable by its long name
  // only.
  if (shorthand && LookupShorthand(shorthand)) shorthand = 0;
  // Each flag has its own allocation, so references handed out earlier stay valid when the vector
  // grows.
  flags_.push_back(
      std::make_unique<Flag>(std::move(name), shorthand, type, std::move(def), std::move(help)));
  return *flags_.back();
}

// This and the builders below pair each FlagType with the matching value alternative, which
// defaultText and Set depend on.
Flag& FlagSet::Bool(std::string name, bool def, std::string help, char shorthand) {
  return add(std::move(name), shorthand, FlagType::Bool, def, std::move(help));
}
Flag& FlagSet::String(std::string name, std::string def, std::string help, char shorthand) {
  return add(std::move(name), shorthand, FlagType::String, std::move(def), std::move(help));
}
Flag& FlagSet::Int64(std::string name, std::int64_t def, std::string help, char shorthand) {
  return add(std::move(name), shorthand, FlagType::Int64, def, std::move(help));
}
Flag& FlagSet::Uint16(std::string name, std::uint16_t def, std::string help, char shorthand) {
  return add(std::move(name), shorthand, FlagType::Uint16, def, std::move(help));
}
Flag& FlagSet::DurationFlag(std::string name, Duration def, std::string help, char shorthand) {
  return add(std::move(name), shorthand, FlagType::Duration, def, std::move(help));
}
Flag& FlagSet::StringListFlag(std::string name, StringList def, std::string help, char shorthand) {
  return add(std::move(name), shorthand, FlagType::StringList, std::move(def), std::move(help));
}

Flag* FlagSet::Lookup(std::string_view name) {
  for (auto& f : flags_) {
    if (f->Name() == name) return f.get();
  }
  return nullptr;
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f->Name() == name) return f.get();
  }
  return nullptr;
}

// A zero c would match the first flag that has no shorthand, which is why add tests for zero
// before calling.
Flag* FlagSet::LookupShorthand(char c) {
  for (auto& f : flags_) {
    if (f->Shorthand() == c) return f.get();
  }
  return nullptr;
}

std::string FlagSet::Usages() const {
  // Pointers are sorted instead of flags_, which keeps its declaration order.
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(f.get());
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->Name() < b->Name(); });
  std::vector<std::string> left;
  std::size_t width = 0;
  for (const Flag* f : sorted) {
    // Both prefixes are 8 characters wide, so long names line up with or without a shorthand.
    std::string l = f->Shorthand() ? std::string("  -") + f->Shorthand() + ", --" : "      --";
    l += f->Name();
    if (f->Type() != FlagType::Bool) {
      l += ' ';
      l += placeholder(f->Type());
    }
    width = std::max(width, l.size());
    left.push_back(std::move(l));
  }
  std::string out;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    out += left[i];
    // The widest entry gets 3 spaces and shorter ones more. Next to a 25-character entry, "  -h,
    // --help" with 12 characters gets 25 - 12 + 3 = 16. The subtraction cannot wrap because width
    // is the maximum.
    out.append(width - left[i].size() + 3, ' ');
    out += sorted[i]->Help();
    out += defaultText(*sorted[i]);
    out += '\n';
  }
  return out;
}

void FlagSet::ResetAll() {
  for (auto& f : flags_) f->Reset();
}

// ---- Command ----

Command::Command(std::string name, std::string shortDesc, Action action)
    : name_(std::move(name)),
      short_(std::move(shortDesc)),
      action_(std::move(action)),
      ctx_(context::Background()) {
  // Declared first so that the name and the letter h are taken before the program adds flags. It
  // uses name_ because name has been moved from.
  flags_.Bool("help", false, "help for " + name_, 'h');
}

void Command::SetVersion(std::string text) {
  // Non-empty text gets a final newline if it lacks one. Empty text stays empty, and
  // ExecuteContext then does not act on the version flag.
  if (!text.empty() && text.back() != '\n') text += '\n';
  version_ = std::move(text);
  flags_.Bool("version", false, "version for " + name_);
}

void Command::EnableCompletionFlag() {
  flags_.String("completion", "", "write the completion script for this shell (bash, zsh or fish)")
      .SetChoices({"bash", "zsh", "fish"});
}

Command::~Command() {
  // Removes this command from its parent's list, which would otherwise keep a dangling pointer.
  if (parent_) std::erase(parent_->children_, this);
  for (Command* child : children_) {
    // Detached children do not follow a pointer to this command later. The check spares a child
    // that has since been added to another parent.
    if (child->parent_ == this) child->parent_ = nullptr;
  }
  // owned_ lists parents before their children; dropping them in that
  // order lets each parent detach children that are still alive.
  for (auto& c : owned_) c.reset();
}

void Command::AddCommand(Command* child) {
  // Does not take ownership: the caller keeps the child alive. Adding the same child again does
  // not list it twice.
  child->parent_ = this;
  if (std::find(children_.begin(), children_.end(), child) == children_.end()) {
    children_.push_back(child);
  }
}

Command& Command::Root() { return parent_ ? parent_->Root() : *this; }

// Joins the names from the root down, as in "app completion bash".
std::string Command::Path() const { return parent_ ? parent_->Path() + " " + name_ : name_; }

io::Writer& Command::Out() {
  // A command without its own writer uses the nearest ancestor's, and standard output when none is
  // set. Err follows the same rule.
  if (out_) return *out_;
  return parent_ ? parent_->Out() : Stdout();
}

io::Writer& Command::Err() {
  if (err_) return *err_;
  return parent_ ? parent_->Err() : Stderr();
}

std::string Command::UsageString() {
  std::string out = "Usage:\n";
  // A command can show both usage lines: one when it has an action and one when it has children.
  if (Runnable()) {
    out += "  " + Path();
    if (!argsUsage_.empty()) out += " " + argsUsage_;
    out += " [flags]\n";
  }
  if (!children_.empty()) out += "  " + Path() + " [command]\n";
  if (!children_.empty()) {
    auto kids = sortedChildren(*this);
    std::size_t width = 0;
    for (const Command* c : kids) width = std::max(width, c->Name().size());
    out += "\nAvailable Commands:\n";
    for (const Command* c : kids) {
      out += "  " + c->Name();
      out.append(width - c->Name().size() + 2, ' ');
      out += c->Short() + "\n";
    }
  }
  out += "\nFlags:\n";
  out += flags_.Usages();
  if (!children_.empty()) {
    out += "\nUse \"" + Path() + " [command] --help\" for more information about a command.\n";
  }
  return out;
}

std::string Command::HelpString() {
  // The long description wins over the short one. Trimming its end leaves exactly one blank line
  // before the usage text.
  std::string desc = trimRight(long_.empty() ? short_ : long_);
  return desc.empty() ? UsageString() : desc + "\n\n" + UsageString();
}

Error Command::Execute(const std::vector<std::string>& args) {
  return ExecuteContext(context::Background(), args);
}

// commandAccess reaches the private members the standard subcommands and
// the command search need.
struct commandAccess {
  // unknownWord is the error for a word that names no child of cur, with the
  // children whose names are close to it.
  static Error unknownWord(std::string_view what, const std::string& word, const Command& cur) {
    std::vector<std::string> names;
    for (const Command* c : cur.children_) names.push_back(c->Name());
    std::string msg = std::string(what) + " " + Quote(word) + " for " + Quote(cur.Path());
    auto sugg = Suggestions(word, names);
    if (!sugg.empty()) {
      msg += "\n\nDid you mean this?\n";
      for (const auto& s : sugg) msg += "\t" + s + "\n";
    }
    return errors::New(msg);
  }

  static void addStandard(Command& root) {
    // A root without children gets no standard commands, and the mark stays unset, so children
    // added later still bring them in on the next run.
    if (root.standardAdded_ || root.children_.empty()) return;
    root.standardAdded_ = true;
    // A subcommand of this name that the program added itself is kept.
    if (!findChild(root, "help")) addHelp(root);
    if (!findChild(root, "completion")) addCompletion(root);
  }

  // addHelp adds the "help" command, which shows any command's help text.
  static void addHelp(Command& root) {
    // The action may hold this plain pointer because the root owns the help command.
    Command* rootPtr = &root;
    auto help = std::make_unique<Command>(
        "help", "Help about any command",
        [rootPtr](Command& self, const std::vector<std::string>& args) -> Error {
          Command* cur = rootPtr;
          // Each word descends one level, and with no words the root's own help is shown.
          for (const auto& word : args) {
            Command* next = findChild(*cur, word);
            if (!next) {
              return unknownWord("unknown help topic", word, *cur);
            }
            cur = next;
          }
          write(self.Out(), cur->HelpString());
          return Error();
        });
    help->SetArgsUsage("[command]");
    help->SetLong("Help shows the help text of any command.\nType " + root.Path() +
                  " help [path to command] for full details.");
    // The pointer must be taken before the next line moves the owner away.
    root.AddCommand(help.get());
    root.owned_.push_back(std::move(help));
  }

  // addCompletion adds the "completion" command with one subcommand per
  // shell, each printing that shell's completion script.
  static void addCompletion(Command& root) {
    Command* rootPtr = &root;
    // Stored ahead of its subcommands because the Command destructor relies on parents coming
    // first in owned_.
    root.owned_.push_back(std::make_unique<Command>(
        "completion", "Generate the autocompletion script for the specified shell"));
    Command* comp = root.owned_.back().get();
    comp->SetLong("Generate the autocompletion script for " + root.Path() +
                  " for the specified shell.\nSee each sub-command's help for how to use the "
                  "generated script.");
    struct shell {
      const char* name;
      std::string (*gen)(Command&);
      const char* howTo;
    };
    static const shell shells[] = {
        {"bash", BashCompletion,
         "To load completions in the current shell session:\n\n"
         "  source <(%s completion bash)\n\n"
         "To load completions for every new session, save the script in the\n"
         "bash-completion directory:\n\n"
         "  %s completion bash > ~/.local/share/bash-completion/completions/%s\n"},
        {"fish", FishCompletion,
         "To load completions in the current shell session:\n\n"
         "  %s completion fish | source\n\n"
         "To load completions for every new session:\n\n"
         "  %s completion fish > ~/.config/fish/completions/%s.fish\n"},
        {"zsh", ZshCompletion,
         "Completion must be enabled in zsh first (autoload -U compinit; compinit).\n\n"
         "To load completions in the current shell session:\n\n"
         "  source <(%s completion zsh)\n\n"
         "To load completions for every new session, save the script as _%s in a\n"
         "directory of $fpath:\n\n"
         "  %s completion zsh > \"${fpath[1]}/_%s\"\n"},
    };
    for (const shell& sh : shells) {
      auto gen = sh.gen;
      auto cmd = std::make_unique<Command>(
          sh.name, std::string("Generate the autocompletion script for ") + sh.name,
          [rootPtr, gen](Command& self, const std::vector<std::string>&) -> Error {
            // Unlike help output, a failed write is returned here, so a truncated script is
            // reported as an error.
            return io::WriteAll(self.Out(), io::AsBytes(gen(*rootPtr)));
          });
      std::string howTo = sh.howTo;
      // Fills in one "%s" per pass until none is left. It ends only because the root's path
      // contains no "%s" itself. For a root named app the bash text reads "source <(app completion
      // bash)".
      for (std::size_t p; (p = howTo.find("%s")) != std::string::npos;) {
        howTo.replace(p, 2, root.Path());
      }
      cmd->SetLong(std::string("Generate the autocompletion script for the ") + sh.name +
                   " shell.\n\n" + howTo);
      comp->AddCommand(cmd.get());
      root.owned_.push_back(std::move(cmd));
    }
    root.AddCommand(comp);
  }

  // find walks the subcommand words of args from root and returns the
  // command they name with the remaining words, or the unknown-command
  // error for the command where a word matched no child.
  static found find(Command& root, const std::vector<std::string>& args) {
    found r;
    Command* cur = &root;
    bool searching = true;
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      // After "--" or the first positional word, the remaining words are passed on unread, even if
      // one equals a subcommand's name.
      if (!searching) {
        r.rest.push_back(a);
        continue;
      }
      if (a == "--") {
        searching = false;
        // The marker is kept so that parseFlags also stops reading flags at this point.
        r.rest.push_back(a);
        continue;
      }
      if (a.size() > 1 && a[0] == '-') {
        // A flag before the subcommand's name belongs to the command named
        // so far; one it does not know must not reach the subcommand, nor
        // its value be taken for a command name.
        if (Error unknown = unknownFlag(*cur, a); unknown && !cur->children_.empty()) {
          r.cmd = cur;
          r.err = unknown;
          return r;
        }
        r.rest.push_back(a);
        // Carries the value along with its flag. In "--completion bash" the word bash must not be
        // looked up as a subcommand.
        if (takesNextWord(*cur, a) && i + 1 < args.size()) r.rest.push_back(args[++i]);
        continue;
      }
      if (Command* child = findChild(*cur, a)) {
        cur = child;
        continue;
      }
      // A command with children but no action has no use for a positional word, so the word must
      // be a mistyped subcommand. A runnable command or one without children takes it as an
      // argument.
      if (!cur->children_.empty() && !cur->Runnable()) {
        r.cmd = cur;
        r.err = unknownWord("unknown command", a, *cur);
        return r;
      }
      searching = false;
      r.rest.push_back(a);
    }
    r.cmd = cur;
    return r;
  }

  // Ancestors get the context too, so it can be read from any command on the path.
  static void setContext(Command& c, const context::Context& ctx) {
    for (Command* p = &c; p; p = p->parent_) p->ctx_ = ctx;
  }
};

Error Command::ExecuteContext(const context::Context& ctx, const std::vector<std::string>& args) {
  // A call on a subcommand is passed to the root, so args are always read from the top of the
  // tree.
  if (parent_) return Root().ExecuteContext(ctx, args);
  // Has to come before the search, which could not find "help" or "completion" otherwise, and
  // before the reset, which then covers their flags too.
  commandAccess::addStandard(*this);
  resetTree(*this);

  found f = commandAccess::find(*this, args);
  Command& cmd = *f.cmd;
  if (f.err) {
    // A failed search prints only a short hint, while flag and action errors below print the full
    // usage.
    write(cmd.Err(), "Error: " + f.err.Message() + "\n");
    write(cmd.Err(), "Run '" + cmd.Path() + " --help' for usage.\n");
    return f.err;
  }

  auto positional = parseFlags(cmd, f.rest);
  if (!positional) {
    write(cmd.Err(), "Error: " + positional.error().Message() + "\n");
    write(cmd.Err(), cmd.UsageString() + "\n");
    return positional.error();
  }

  // Version is tested first, then completion, then help, so "--version --help" prints the version.
  if (const Flag* v = cmd.Flags().Lookup("version"); v && !cmd.version_.empty() && v->GetBool()) {
    write(cmd.Out(), cmd.version_);
    return Error();
  }
  // Tests Changed rather than the value, so "--completion=" counts as given and is refused as an
  // unknown shell.
  if (const Flag* c = cmd.Flags().Lookup("completion"); c && c->Changed()) {
    const std::string shell = c->GetString();
    if (shell == "bash" || shell == "zsh" || shell == "fish") {
      write(cmd.Out(), shell == "bash"  ? BashCompletion(cmd)
                       : shell == "zsh" ? ZshCompletion(cmd)
                                        : FishCompletion(cmd));
      return Error();
    }
    Error err =
        errors::New("unknown shell " + Quote(shell) + " for --completion (want bash, zsh or fish)");
    write(cmd.Err(), "Error: " + err.Message() + "\n");
    write(cmd.Err(), cmd.UsageString() + "\n");
    return err;
  }
  const Flag* help = cmd.Flags().Lookup("help");
  // Calling a command that has no action prints its help and counts as success.
  if ((help && help->GetBool()) || !cmd.Runnable()) {
    write(cmd.Out(), cmd.HelpString());
    return Error();
  }

  commandAccess::setContext(cmd, ctx);
  // The action's error is printed and then returned unchanged, so the caller can still match its
  // kind.
  if (Error err = cmd.action_(cmd, *positional)) {
    write(cmd.Err(), "Error: " + err.Message() + "\n");
    write(cmd.Err(), cmd.UsageString() + "\n");
    return err;
  }
  return Error();
}

}  // namespace pgvaulter::lib::cli
