// `korvane completion bash|zsh|fish`: a completion script made from the
// command table and the flags each command's own flag set defines, so a
// flag added to a command is completed without touching this file.
#include <fmt/format.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/korvane/commands.h"
#include "cmd/korvane/key.h"
#include "internal/flags/flags.h"
#include "internal/intent/intent.h"
#include "internal/signing/signing.h"
#include "internal/text/text.h"

namespace korvane::cmd {
namespace {

// What a flag's value is completed from; flags not listed take a value
// nothing can suggest (a host id, a duration, a URL).
enum class valueKind { kNone, kFile, kDirectory, kIntent, kAlgorithm, kProtectionLevel };

// The flag is named without dashes. The lookup goes by that name alone, so a flag that several
// commands define is completed the same way in each of them.
struct valueFlag {
  std::string_view flag;
  valueKind kind;
};

// Keys are completed as files: the other references are typed by hand.
constexpr valueFlag kValueFlags[] = {
    {"algorithm", valueKind::kAlgorithm},
    {"body", valueKind::kFile},
    {"bootstrap", valueKind::kFile},
    {"ca", valueKind::kFile},
    {"hosts-file", valueKind::kFile},
    {"in", valueKind::kFile},
    {"intent", valueKind::kIntent},
    {"key", valueKind::kFile},
    {"module", valueKind::kFile},  // a PKCS#11 module
    {"out", valueKind::kFile},
    {"passphrase-file", valueKind::kFile},
    {"policy", valueKind::kFile},
    {"protection-level", valueKind::kProtectionLevel},
    {"signers", valueKind::kFile},
    {"state-dir", valueKind::kDirectory},
};

// These words are offered after "completion". completionScript compares the names itself, so a new
// shell has to be added in both places, and in the messages of completionCommand.
constexpr std::string_view kShells[] = {"bash", "zsh", "fish"};

// A flag missing from the table is no error: it gets kNone, which makes the shells offer nothing
// for its value.
valueKind kindOf(std::string_view flag) {
  for (const valueFlag& v : kValueFlags) {
    if (v.flag == flag) return v.kind;
  }
  return valueKind::kNone;
}

// Only sign takes an intent, and it signs only those that need an offline
// signature: offering the others would offer a refusal.
std::vector<intent::Spec> signableIntents() {
  std::vector<intent::Spec> out;
  for (const intent::Spec& spec : intent::All()) {
    if (spec.cls.RequiresOfflineSignature()) out.push_back(spec);
  }
  return out;
}

// One line with single spaces between the names and none at the ends, which suits both bash's
// compgen -W and a zsh (a b c) list.
std::string intentNames() {
  std::string out;
  for (const intent::Spec& spec : signableIntents()) {
    out += (out.empty() ? "" : " ") + spec.name;
  }
  return out;
}

// fish's candidates with their descriptions: a line "name<TAB>summary" each,
// as the text of complete -a (fish splits each word at its tab).
std::string fishIntents() {
  std::string out;
  for (const intent::Spec& spec : signableIntents()) {
    // The script receives a backslash and a t, not a tab character; fish turns them into the tab
    // when it expands the -a text. The double quotes keep a summary with spaces in one word.
    out += fmt::format("{}{}\\t\"{}\"", out.empty() ? "" : "\n", spec.name, spec.summary);
  }
  return out;
}

std::string algorithms() { return fmt::format("{} {}", signing::kEd25519, signing::kECDSAP256); }

// How each shell completes a value of each kind; {intents} and
// {algorithms} stand for the words.
struct valueAction {
  // The three texts are fmt format strings, so a literal brace in them would have to be doubled.
  // The zsh text ends up inside a single-quoted spec and must hold no single quote of its own.
  valueKind kind;
  std::string_view bash;  // a case branch's commands
  std::string_view zsh;   // an _arguments action
  std::string_view fish;  // complete's options
};

// In zsh an action of one space means that a value is required but cannot be suggested. In fish,
// -x asks for a value and turns files off, while -r -F asks for one and turns them back on. The
// fish row for intents has no -a because fishScript writes those candidates on a line of their
// own.
constexpr valueAction kActions[] = {
    {valueKind::kNone, "return", " ", " -x"},
    {valueKind::kFile, "_korvane_files -f; return", "_files", " -r -F"},
    {valueKind::kDirectory, "_korvane_files -d; return", "_files -/",
     " -x -a '(__fish_complete_directories)'"},
    {valueKind::kIntent, "_korvane_words \"$intents\"; return", "({intents})", " -x"},
    {valueKind::kAlgorithm, "_korvane_words \"$algorithms\"; return", "({algorithms})",
     " -x -a '{algorithms}'"},
    {valueKind::kProtectionLevel, "_korvane_words \"hsm software\"; return", "(hsm software)",
     " -x -a 'hsm software'"},
};

// The action of one shell (a member of valueAction) for a value of kind.
std::string actionFor(valueKind kind, std::string_view valueAction::*shell) {
  // The member pointer picks the shell's column, so one lookup serves the three scripts. The
  // format is known only at run time, hence fmt::runtime; texts without placeholders simply leave
  // the named arguments unused.
  for (const valueAction& a : kActions) {
    if (a.kind == kind) {
      return fmt::format(fmt::runtime(a.*shell), fmt::arg("intents", intentNames()),
                         fmt::arg("algorithms", algorithms()));
    }
  }
  // Each valueKind has a row above, so this is reached only by a kind added to the enum without
  // one.
  return "";
}

// A definition without a word for its value is a flag that takes none. The scripts must not wait
// for a value after it.
bool isSwitch(const flags::Definition& d) { return d.value_word.empty(); }

// The first line of a flag's help, for the shells that show one.
std::string firstLine(std::string_view usage) {
  // Without a line feed find gives npos, and substr then returns the whole text. For kVerboseHelp
  // the result ends at "is reached with,".
  return std::string(usage.substr(0, usage.find('\n')));
}

// The words a command's rows are completed under: "sign", "key generate".
struct row {
  std::string words;
  std::string summary;
  std::vector<flags::Definition> flags;
};

std::vector<row> rows() {
  std::vector<row> out;
  // The reference is not const so that the flags can be moved out of the temporary list instead of
  // copied.
  for (CommandInfo& c : describeCommands()) {
    if (!c.alias_of.empty()) continue;  // completed under the words it stands for
    out.push_back(row{c.words, c.summary, std::move(c.flags)});
  }
  return out;
}

// Top-level words in table order, "key" once for its sub-commands.
std::vector<std::pair<std::string, std::string>> topWords() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const CommandInfo& c : describeCommands()) {
    // "key generate" is cut to "key"; a single word has no space and stays whole.
    const std::string word = c.words.substr(0, c.words.find(' '));
    // Only the last entry is compared, so the sub-commands of one word must stand next to each
    // other in the command table. "key generate" adds "key", and a "key show" right after it is
    // skipped; with another command between them, "key" would be listed twice.
    if (!out.empty() && out.back().first == word) continue;
    // The later tests override the earlier ones: a second spelling refers to its main one, and a
    // word that exists only through sub-commands gets a made-up summary, since no row of its own
    // supplies one.
    std::string summary = c.words == word ? c.summary : "";
    if (!c.alias_of.empty()) summary = "the same as " + c.alias_of;
    if (word == "help") summary = "print the usage text";
    if (c.words != word) summary = "signing keys: " + word + " generate or " + word + " show";
    out.emplace_back(word, summary);
  }
  return out;
}

std::string joinWords(const std::vector<std::pair<std::string, std::string>>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w.first;
  return out;
}

// Serves as the candidates after "key" and, in fish, also as the list of words that end the
// offering of sub-commands.
std::string keyWords() {
  std::string out;
  for (const Word& w : kKeyCommands) out += (out.empty() ? "" : " ") + std::string(w.word);
  return out;
}

std::string shellWords() {
  std::string out;
  for (std::string_view s : kShells) out += (out.empty() ? "" : " ") + std::string(s);
  return out;
}

// Writes one case branch per command and sets them into a fixed template. Within a branch the
// order matters: the previous word is matched first, so a flag's value is completed as a value;
// then a word that starts with a dash gets the flags; the positional words come last.
std::string bashScript() {
  std::string cases;
  for (const row& r : rows()) {
    std::string words = "--help";
    // The flags of each kind of value, as one case pattern.
    std::map<valueKind, std::string> patterns;
    for (const flags::Definition& d : r.flags) {
      words += " --" + d.name;
      if (isSwitch(d)) continue;
      // The first use of a kind creates an empty string, so the separator is left out once. Flags
      // in and out, both files, give "-in|--in" and then "-in|--in|-out|--out": the spellings with
      // one dash and with two are both recognised.
      std::string& to = patterns[kindOf(d.name)];
      to += fmt::format("{}-{}|--{}", to.empty() ? "" : "|", d.name, d.name);
    }
    std::string values;
    // A flag has one kind, so no flag appears in two patterns and the order of the branches does
    // not matter. A command without value flags gets an empty case, which bash accepts.
    for (const auto& [kind, pattern] : patterns) {
      values += fmt::format("        {}) {} ;;\n", pattern, actionFor(kind, &valueAction::bash));
    }
    std::string positional = r.words == "completion" ? "      _korvane_words \"$shells\"\n" : "";
    // The quotes around the command words are needed because a pattern such as "key generate"
    // contains a space.
    cases += fmt::format(
        "    \"{}\")\n"
        "      case $prev in\n"
        "{}"
        "      esac\n"
        "      if [[ $cur == -* ]]; then _korvane_words \"{}\"; return; fi\n"
        "{}"
        "      ;;\n",
        r.words, values, words, positional);
  }
  // The template is a format string, so the script's own braces are doubled; inserted text is not
  // parsed again and keeps its braces as they are. For --in=a the words are --in, = and a: prev is
  // first =, then is moved back to --in, and the file branch matches. The script itself turns
  // enrol into enroll because rows() leaves second spellings out and no branch would match.
  return fmt::format(
      R"(# bash completion for korvane, made by `korvane completion bash`.
_korvane_words() {{
  COMPREPLY=($(compgen -W "$1" -- "$cur"))
}}
_korvane_files() {{
  type compopt &>/dev/null && compopt -o filenames 2>/dev/null
  COMPREPLY=()
  if [[ $cur == \~* ]]; then
    mapfile -t COMPREPLY < <(compgen "$1" -- "$cur")
    return
  fi
  # The typed text as a literal prefix of a glob: names holding glob
  # characters or a line feed come back as themselves, whatever the shell's
  # glob options.
  local f restore
  restore=$(shopt -p nullglob failglob)
  shopt -s nullglob
  shopt -u failglob
  for f in "$cur"*; do
    [[ $1 == -d && ! -d $f ]] || COMPREPLY+=("$f")
  done
  eval "$restore"
}}
_korvane() {{
  local cur=${{COMP_WORDS[COMP_CWORD]}} prev= command= i
  local commands="{commands}" keys="{keys}" shells="{shells}"
  local intents="{intents}" algorithms="{algorithms}"
  COMPREPLY=()
  (( COMP_CWORD > 0 )) && prev=${{COMP_WORDS[COMP_CWORD-1]}}
  # --flag=value arrives as three words.
  if [[ $cur == = ]]; then
    cur=
  elif [[ $prev == = ]] && (( COMP_CWORD > 1 )); then
    prev=${{COMP_WORDS[COMP_CWORD-2]}}
  fi
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${{COMP_WORDS[i]}} in
      -*) ;;
      *)
        command=${{COMP_WORDS[i]}}
        if [[ $command == key ]]; then
          (( i + 1 < COMP_CWORD )) || {{ _korvane_words "$keys"; return; }}
          command="key ${{COMP_WORDS[i+1]}}"
        fi
        break
        ;;
    esac
  done
  if [[ -z $command ]]; then
    if [[ $cur == -* ]]; then _korvane_words "-h --help"; else _korvane_words "$commands"; fi
    return
  fi
  case $command in
    enrol) command=enroll ;;
  esac
  case $command in
{cases}  esac
}}
complete -F _korvane korvane
)",
      fmt::arg("commands", joinWords(topWords())), fmt::arg("keys", keyWords()),
      fmt::arg("shells", shellWords()), fmt::arg("intents", intentNames()),
      fmt::arg("algorithms", algorithms()), fmt::arg("cases", cases));
}

// Text inside a zsh option's [description] within single quotes.
std::string zshDescription(std::string_view s) {
  // The result is for single-quoted zsh text, both the [description] of an option and the
  // word:summary entries of _describe.
  std::string out;
  for (const char c : firstLine(s)) {
    if (c == '\'') {
      // A single quote cannot be escaped inside single quotes: this closes the string, adds an
      // escaped quote and opens it again.
      out += "'\\''";
    } else if (c == '[' || c == ']' || c == ':' || c == '\\') {
      // A bracket would end the description early and a colon would start the next field, so "a:b"
      // is written as "a\:b".
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out;
}

// Returns the arguments of an _arguments call, one a line, joined by a backslash and a line feed.
// The last line is left open, so that the caller can append another spec or "&& ret=0". The (- *)
// before --help stops other flags and arguments from being offered along with it.
std::string zshSpecs(const row& r) {
  std::string out = "        '(- *)--help[print the flags of this command]'";
  for (const flags::Definition& d : r.flags) {
    const std::string help = zshDescription(d.usage);
    if (isSwitch(d)) {
      out += fmt::format(" \\\n        '--{}[{}]'", d.name, help);
      continue;
    }
    const std::string action = actionFor(kindOf(d.name), &valueAction::zsh);
    // The = lets the value follow in the same word or in the next one. After the description come
    // the word that names the value and the action that completes it, as in
    // '--in=[help]:file:_files' for a value word of "file".
    out += fmt::format(" \\\n        '--{}=[{}]:{}:{}'", d.name, help, d.value_word, action);
  }
  return out;
}

// Fills four pieces of the template: the top-level words, the words after "key", and a case branch
// for each command in one of two nested case statements, depending on whether it belongs to "key".
std::string zshScript() {
  std::string commands, keys, cases, key_cases;
  for (const auto& [word, summary] : topWords()) {
    commands += fmt::format("    '{}:{}'\n", word, zshDescription(summary));
  }
  for (const row& r : rows()) {
    // rfind with position 0 can match only at the start, which makes it a prefix test. The four
    // characters are then cut off, and "key show" leaves "show".
    if (r.words.rfind("key ", 0) == 0) {
      const std::string sub = r.words.substr(4);
      keys += fmt::format("    '{}:{}'\n", sub, zshDescription(r.summary));
      key_cases += fmt::format(
          "            {})\n              _arguments \\\n{} && ret=0\n              ;;\n", sub,
          zshSpecs(r));
      // Keeps a sub-command out of the outer case, where "key" already has a branch in the
      // template.
      continue;
    }
    std::string extra =
        r.words == "completion" ? fmt::format(" \\\n        '1:shell:({})'", shellWords()) : "";
    // topWords() still offers a second spelling, but rows() has no entry for it, so the pattern
    // names both and they share one branch.
    std::string words = r.words == "enroll" ? "enroll|enrol" : r.words;
    cases += fmt::format("      {})\n        _arguments \\\n{}{} && ret=0\n        ;;\n", words,
                         zshSpecs(r), extra);
  }
  // For "key" the script shifts words and lowers CURRENT, so that _arguments sees the sub-command
  // as the command word. The test at the end covers both ways of loading: autoloaded from fpath,
  // the file's first run must complete at once; sourced, it registers the function with compdef.
  return fmt::format(R"(#compdef korvane
# zsh completion for korvane, made by `korvane completion zsh`.
_korvane() {{
  local curcontext=$curcontext state line ret=1
  local -a commands=(
{commands}  )
  local -a keys=(
{keys}  )
  _arguments -C \
    '(- *)'{{-h,--help}}'[print the usage text]' \
    '1: :->command' \
    '*:: :->args' && ret=0
  case $state in
    command)
      _describe -t commands 'korvane command' commands && ret=0
      ;;
    args)
      case $words[1] in
      key)
        if (( CURRENT == 2 )); then
          _describe -t commands 'key command' keys && ret=0
        else
          shift words
          (( CURRENT-- ))
          case $words[1] in
{key_cases}          esac
        fi
        ;;
{cases}      esac
      ;;
  esac
  return ret
}}
if [[ $zsh_eval_context[-1] == loadautofunc ]]; then
  _korvane "$@"
else
  compdef _korvane korvane
fi
)",
                     fmt::arg("commands", commands), fmt::arg("keys", keys),
                     fmt::arg("key_cases", key_cases), fmt::arg("cases", cases));
}

// Within fish's single quotes a backslash escapes only a quote or another backslash, so these two
// are the characters to treat: it's becomes 'it\'s'.
std::string fishQuote(std::string_view s) {
  std::string out = "'";
  for (const char c : s) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// fish takes independent complete lines, each with a condition that says when it applies. The
// first line turns file names off for the whole command, and the flags that take a file bring them
// back with -F.
std::string fishScript() {
  std::string out =
      "# fish completion for korvane, made by `korvane completion fish`.\n"
      "complete -c korvane -f\n"
      "complete -c korvane -n __fish_use_subcommand -s h -l help -d 'print the usage text'\n";
  for (const auto& [word, summary] : topWords()) {
    out += fmt::format("complete -c korvane -n __fish_use_subcommand -a {} -d {}\n", word,
                       fishQuote(summary));
  }
  const std::string key_words = keyWords();
  for (const row& r : rows()) {
    std::string condition;
    if (r.words.rfind("key ", 0) == 0) {
      const std::string sub = r.words.substr(4);
      // Offered once "key" has been typed and as long as none of its sub-commands has; testing for
      // the word's own absence alone would still suggest "show" after "key generate".
      out += fmt::format(
          "complete -c korvane -n '__fish_seen_subcommand_from key; and not "
          "__fish_seen_subcommand_from {}' -a {} -d {}\n",
          key_words, sub, fishQuote(r.summary));
      // Both words are required, so the flags of one sub-command are not offered for another. The
      // condition carries its own single quotes and is inserted below as it stands.
      condition =
          fmt::format("'__fish_seen_subcommand_from key; and __fish_seen_subcommand_from {}'", sub);
    } else if (r.words == "enroll") {
      condition = "'__fish_seen_subcommand_from enroll enrol'";
    } else {
      condition = fmt::format("'__fish_seen_subcommand_from {}'", r.words);
    }
    out += fmt::format("complete -c korvane -n {} -l help -d 'print the flags of this command'\n",
                       condition);
    if (r.words == "completion") {
      out += fmt::format("complete -c korvane -n {} -a {}\n", condition, fishQuote(shellWords()));
    }
    for (const flags::Definition& d : r.flags) {
      // A switch gets no value options, so fish does not take the next word for its value.
      const std::string value = isSwitch(d) ? "" : actionFor(kindOf(d.name), &valueAction::fish);
      // The values with their descriptions first: the flag's own line,
      // given last, describes the flag.
      if (!isSwitch(d) && kindOf(d.name) == valueKind::kIntent) {
        // Quoting doubles the backslash before the t. Reading the quoted text removes one, and
        // expanding the -a text turns the remaining \t into a tab.
        out += fmt::format("complete -c korvane -n {} -l {} -x -a {}\n", condition, d.name,
                           fishQuote(fishIntents()));
      }
      out += fmt::format("complete -c korvane -n {} -l {}{} -d {}\n", condition, d.name, value,
                         fishQuote(firstLine(d.usage)));
    }
  }
  return out;
}

}  // namespace

// The names must match exactly, so "Bash" gives nullopt, and the caller decides how to report it.
std::optional<std::string> completionScript(std::string_view shell) {
  if (shell == "bash") return bashScript();
  if (shell == "zsh") return zshScript();
  if (shell == "fish") return fishScript();
  return std::nullopt;
}

std::vector<std::string_view> valueCompletedFlags() {
  // The views point at string literals, so they stay valid after the return.
  std::vector<std::string_view> out;
  for (const valueFlag& v : kValueFlags) out.push_back(v.flag);
  return out;
}

// The script is built whole before anything is written, so a refused argument leaves standard
// output empty and a redirected file gets no partial script from it.
int completionCommand(const Args& args) {
  flags::FlagSet set("completion");
  set.SetUsage([&set] {
    set.Output() << "Usage of completion:\n"
                    "  korvane completion bash|zsh|fish\n"
                    "\n"
                    "Prints the completion script for the shell on standard output. Load it\n"
                    "for the running shell, or install it where the shell looks:\n"
                    "  bash: korvane completion bash > "
                    "~/.local/share/bash-completion/completions/korvane\n"
                    "  zsh:  korvane completion zsh > \"${fpath[1]}/_korvane\"\n"
                    "  fish: korvane completion fish > ~/.config/fish/completions/korvane.fish\n";
  });
  if (!set.Parse(args).ok()) return kExitUsage;
  const Args& rest = set.Args();
  // Both no shell and more than one are refused here, so front() below has an element to return.
  if (rest.size() != 1) {
    fmt::print(stderr, "korvane: completion takes one shell: bash, zsh or fish\n");
    return kExitUsage;
  }
  std::optional<std::string> script = completionScript(rest.front());
  if (!script.has_value()) {
    fmt::print(stderr, "korvane: no completion for the shell {}: give bash, zsh or fish\n",
               text::Quote(rest.front()));
    return kExitUsage;
  }
  if (auto written = writeOut(*script); !written.ok()) {
    fmt::print(stderr, "korvane: writing the completion script: {}\n", written.error());
    return kExitFailed;
  }
  return kExitOK;
}

}  // namespace korvane::cmd
