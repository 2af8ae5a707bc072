// Shell completion scripts. Each script carries the whole command tree as
// tables (subcommands, flags, and which flags read their value from the next
// word), walks the words typed so far to find the command they reach, and
// offers that command's subcommands or flags; a flag value completes as a
// file name.

#include <string>
#include <vector>

#include "pkg/lib/cli/cli.h"

namespace pgvaulter::lib::cli {

namespace {

struct node {
  std::string path;
  Command* cmd;
};

void collect(Command& c, std::vector<node>& out) {
  out.push_back({c.Path(), &c});
  for (Command* child : c.Commands()) collect(*child, out);
}

std::vector<node> walk(Command& root) {
  std::vector<node> out;
  collect(root, out);
  return out;
}

// offered is what completion lists after a command's name: its
// subcommands, or for the standard help command the commands it can
// explain (its parent's).
std::vector<const Command*> offered(const Command& c) {
  std::vector<const Command*> out(c.Commands().begin(), c.Commands().end());
  const Command* parent = c.Parent();
  if (out.empty() && parent && !parent->Parent() && c.Name() == "help") {
    for (const Command* sibling : parent->Commands()) {
      if (sibling != &c) out.push_back(sibling);
    }
  }
  return out;
}

// loadHint is how the script's header tells the user to load it.
std::string loadHint(Command& root, const std::string& shell) {
  const std::string& name = root.Name();
  const bool subcommand = root.Commands().empty() && root.Flags().Lookup("completion");
  const std::string produce = name + (subcommand ? " --completion " : " completion ") + shell;
  return shell == "fish" ? produce + " | source" : "source <(" + produce + ")";
}

// shQuote quotes for POSIX shells (bash, zsh): single quotes, with each
// single quote written as '\''.
std::string shQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// fishQuote quotes for fish: inside single quotes only \ and ' are special.
std::string fishQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// oneLine keeps the first line of a description (completion menus show one).
std::string oneLine(const std::string& s) { return s.substr(0, s.find('\n')); }

std::vector<std::string> valueFlagWords(const Command& c) {
  std::vector<std::string> out;
  for (const auto& f : c.Flags().All()) {
    if (f->Type() == FlagType::Bool) continue;
    out.push_back("--" + f->Name());
    if (f->Shorthand()) out.push_back(std::string("-") + f->Shorthand());
  }
  return out;
}

// identifier turns the program name into a shell function name part.
std::string identifier(const std::string& name) {
  std::string out;
  for (char c : name) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    out += ok ? c : '_';
  }
  return out;
}

// mainName is the name of the completion function itself.
std::string mainName(const std::string& name) {
  std::string out = "_";
  out += identifier(name);
  return out;
}

// posixTables writes the three lookup functions shared by the bash and zsh
// scripts: <fn>_commands PATH (one "name" or "name:description" per line),
// <fn>_flags PATH, and <fn>_is PATH WORD / <fn>_takes_value PATH WORD.
std::string posixTables(Command& root, const std::string& fn, bool describe) {
  auto nodes = walk(root);
  std::string s;
  s += fn + "_commands() {\n    case \"$1\" in\n";
  for (const auto& n : nodes) {
    const auto children = offered(*n.cmd);
    if (children.empty()) continue;
    s += "        " + shQuote(n.path) + ") printf '%s\\n'";
    for (const Command* c : children) {
      std::string item = c->Name();
      if (describe) {
        std::string esc;
        for (char ch : item) {
          if (ch == ':') esc += '\\';
          esc += ch;
        }
        item = esc + ":" + oneLine(c->Short());
      }
      s += ' ';
      s += shQuote(item);
    }
    s += " ;;\n";
  }
  s += "    esac\n}\n\n";

  s += fn + "_flags() {\n    case \"$1\" in\n";
  for (const auto& n : nodes) {
    s += "        " + shQuote(n.path) + ") printf '%s\\n'";
    for (const auto& f : n.cmd->Flags().All()) {
      std::vector<std::string> words = {"--" + f->Name()};
      if (f->Shorthand()) words.push_back(std::string("-") + f->Shorthand());
      for (const auto& w : words) {
        s += ' ';
        s += shQuote(describe ? w + ":" + oneLine(f->Help()) : w);
      }
    }
    s += " ;;\n";
  }
  s += "    esac\n}\n\n";

  s += fn + "_is_command() {\n    case \"$1|$2\" in\n";
  bool any = false;
  std::string labels;
  for (const auto& n : nodes) {
    for (const Command* c : n.cmd->Commands()) {
      labels += (any ? "|" : "        ") + shQuote(n.path + "|" + c->Name());
      any = true;
    }
  }
  if (any) s += labels + ") return 0 ;;\n";
  s += "    esac\n    return 1\n}\n\n";

  s += fn + "_takes_value() {\n    case \"$1|$2\" in\n";
  any = false;
  labels.clear();
  for (const auto& n : nodes) {
    for (const auto& w : valueFlagWords(*n.cmd)) {
      labels += (any ? "|" : "        ") + shQuote(n.path + "|" + w);
      any = true;
    }
  }
  if (any) s += labels + ") return 0 ;;\n";
  s += "    esac\n    return 1\n}\n\n";

  // <fn>_values PATH WORD prints the values a flag offers, one per line;
  // nothing means file names.
  s += fn + "_values() {\n    case \"$1|$2\" in\n";
  for (const auto& n : nodes) {
    for (const auto& f : n.cmd->Flags().All()) {
      if (f->Choices().empty()) continue;
      s += "        ";
      s += shQuote(n.path + "|--" + f->Name());
      if (f->Shorthand()) {
        s += '|';
        s += shQuote(n.path + "|-" + std::string(1, f->Shorthand()));
      }
      s += ") printf '%s\\n'";
      for (const auto& v : f->Choices()) {
        s += ' ';
        s += shQuote(v);
      }
      s += " ;;\n";
    }
  }
  s += "    esac\n}\n\n";
  return s;
}

// fill replaces @FN@ (the helper-function prefix), @MAIN@ (the completion
// function) and @NAME@ (the quoted program name) in a script template.
std::string fill(std::string t, const std::string& fn, const std::string& mainFn,
                 const std::string& quotedName) {
  auto replaceAll = [&t](const std::string& from, const std::string& to) {
    for (std::size_t p = 0; (p = t.find(from, p)) != std::string::npos; p += to.size()) {
      t.replace(p, from.size(), to);
    }
  };
  replaceAll("@FN@", fn);
  replaceAll("@MAIN@", mainFn);
  replaceAll("@NAME@", quotedName);
  return t;
}

constexpr const char* bashMain = R"SH(@MAIN@() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local cmdpath=@NAME@ word i leaf=0 dashdash=0 value=0 vflag= choices
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        ((dashdash)) && continue
        case $word in
            --) dashdash=1 ;;
            -*)
                # bash splits --flag=value at '=' into three words.
                if [[ ${COMP_WORDS[i+1]} == = ]]; then
                    ((i + 2 >= COMP_CWORD)) && value=1 vflag=$word
                    ((i += 2))
                elif [[ $word != *=* ]] && @FN@_takes_value "$cmdpath" "$word"; then
                    ((i + 1 == COMP_CWORD)) && value=1 vflag=$word
                    ((i++))
                fi ;;
            *)
                if ((!leaf)) && @FN@_is_command "$cmdpath" "$word"; then
                    cmdpath="$cmdpath $word"
                else
                    leaf=1
                fi ;;
        esac
    done
    COMPREPLY=()
    if [[ $cur == -*=* ]] && ((!dashdash)); then
        value=1 vflag=${cur%%=*} cur=${cur#*=}
    fi
    if ((value)); then
        [[ $cur == = ]] && cur=
        choices=$(@FN@_values "$cmdpath" "$vflag")
        if [[ -n $choices ]]; then
            COMPREPLY=($(compgen -W "$choices" -- "$cur"))
            return 0
        fi
        compopt -o filenames 2>/dev/null
        COMPREPLY=($(compgen -f -- "$cur"))
        return 0
    fi
    if [[ $cur == -* ]] && ((!dashdash)); then
        COMPREPLY=($(compgen -W "$(@FN@_flags "$cmdpath")" -- "$cur"))
        return 0
    fi
    if ((!leaf)); then
        COMPREPLY=($(compgen -W "$(@FN@_commands "$cmdpath")" -- "$cur"))
    fi
    return 0
}

complete -F @MAIN@ @NAME@
)SH";

constexpr const char* zshMain = R"SH(@MAIN@() {
    local cmdpath=@NAME@ word i leaf=0 dashdash=0
    local cur=${words[CURRENT]}
    local -a items choices
    for ((i = 2; i < CURRENT; i++)); do
        word=${words[i]}
        ((dashdash)) && continue
        case $word in
            (--) dashdash=1 ;;
            (-*)
                if [[ $word != *=* ]] && @FN@_takes_value "$cmdpath" "$word"; then
                    if ((i + 1 == CURRENT)); then
                        choices=(${(f)"$(@FN@_values "$cmdpath" "$word")"})
                        if ((${#choices})); then
                            _describe -t values 'value' choices
                        else
                            _files
                        fi
                        return
                    fi
                    ((i++))
                fi ;;
            (*)
                if ((!leaf)) && @FN@_is_command "$cmdpath" "$word"; then
                    cmdpath="$cmdpath $word"
                else
                    leaf=1
                fi ;;
        esac
    done
    if [[ $cur == -* ]] && ((!dashdash)); then
        if [[ $cur == *=* ]]; then
            choices=(${(f)"$(@FN@_values "$cmdpath" "${cur%%=*}")"})
            compset -P '*='
            if ((${#choices})); then
                _describe -t values 'value' choices
            else
                _files
            fi
            return
        fi
        items=(${(f)"$(@FN@_flags "$cmdpath")"})
        ((${#items})) && _describe -t flags 'flag' items
        return
    fi
    if ((!leaf)); then
        items=(${(f)"$(@FN@_commands "$cmdpath")"})
        ((${#items})) && _describe -t commands 'command' items
    fi
}

if [[ ${funcstack[1]} == @MAIN@ ]]; then
    @MAIN@ "$@"
else
    compdef @MAIN@ @NAME@
fi
)SH";

constexpr const char* fishPath =
    R"SH(# @FN@_path prints the command the words typed so far have reached.
function @FN@_path
    set -l tokens (commandline -opc)
    set -l cmdpath @NAME@
    set -l leaf 0
    set -l skip 0
    for word in $tokens[2..-1]
        if test $skip -eq 1
            set skip 0
            continue
        end
        switch $word
            case '--'
                break
            case '-*'
                if not string match -q -- '*=*' $word; and @FN@_takes_value "$cmdpath" $word
                    set skip 1
                end
            case '*'
                if test $leaf -eq 0; and @FN@_is_command "$cmdpath" $word
                    set cmdpath "$cmdpath $word"
                else
                    set leaf 1
                end
        end
    end
    echo $cmdpath
end

function @FN@_at
    test (@FN@_path) = "$argv[1]"
end

)SH";

// header is the comment that opens every script: what it is and how to load it.
std::string header(Command& root, const std::string& shell) {
  return "# " + shell + " completion for " + root.Name() +
         "\n# Load it with: " + loadHint(root, shell) + "\n\n";
}

// posixScript is a bash or zsh script after its first lines: the header, the
// lookup tables, then the shell's main function filled in for this program.
std::string posixScript(Command& root, const std::string& shell, const char* mainTemplate,
                        bool describe) {
  const std::string& name = root.Name();
  const std::string fn = "__" + identifier(name);
  std::string s = header(root, shell);
  s += posixTables(root, fn, describe);
  s += fill(mainTemplate, fn, mainName(name), shQuote(name));
  return s;
}

}  // namespace

std::string BashCompletion(Command& root) { return posixScript(root, "bash", bashMain, false); }

std::string ZshCompletion(Command& root) {
  return "#compdef " + root.Name() + "\n" + posixScript(root, "zsh", zshMain, true);
}

std::string FishCompletion(Command& root) {
  const std::string name = root.Name();
  const std::string fn = "__" + identifier(name);
  auto nodes = walk(root);
  std::string s = header(root, "fish");

  auto caseFunction = [](const std::string& func, const std::vector<std::string>& pairs) {
    std::string out = "function " + func + "\n    switch \"$argv[1]|$argv[2]\"\n";
    if (!pairs.empty()) {
      out += "        case";
      for (const auto& p : pairs) {
        out += ' ';
        out += fishQuote(p);
      }
      out += "\n            return 0\n";
    }
    out += "    end\n    return 1\nend\n\n";
    return out;
  };
  std::vector<std::string> cmdPairs, valuePairs;
  for (const auto& n : nodes) {
    for (const Command* c : n.cmd->Commands()) cmdPairs.push_back(n.path + "|" + c->Name());
    for (const auto& w : valueFlagWords(*n.cmd)) valuePairs.push_back(n.path + "|" + w);
  }
  s += caseFunction(fn + "_is_command", cmdPairs);
  s += caseFunction(fn + "_takes_value", valuePairs);
  s += fill(fishPath, fn, "", fishQuote(name));

  s += "complete -c " + fishQuote(name) + " -f\n";
  for (const auto& n : nodes) {
    std::string cond = " -n " + fishQuote(fn + "_at " + fishQuote(n.path));
    for (const Command* c : offered(*n.cmd)) {
      s += "complete -c " + fishQuote(name) + cond + " -a " + fishQuote(c->Name()) + " -d " +
           fishQuote(oneLine(c->Short())) + "\n";
    }
    for (const auto& f : n.cmd->Flags().All()) {
      s += "complete -c " + fishQuote(name) + cond;
      if (f->Shorthand()) s += std::string(" -s ") + f->Shorthand();
      s += " -l " + fishQuote(f->Name());
      if (!f->Choices().empty()) {
        std::string values;
        for (const auto& v : f->Choices()) values += (values.empty() ? "" : " ") + v;
        s += " -r -f -a " + fishQuote(values);
      } else if (f->Type() != FlagType::Bool) {
        s += " -r -F";
      }
      s += " -d " + fishQuote(oneLine(f->Help())) + "\n";
    }
  }
  return s;
}

}  // namespace pgvaulter::lib::cli
