#include "cli/completion.h"

namespace lurvik::cli {

namespace {

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// Descriptions go inside single quotes in the zsh script.
std::string zshQuoted(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else if (c == ':') {
      out += "\\:";
    } else {
      out += c;
    }
  }
  return out;
}

std::string bashScript(const std::vector<CommandSpec>& commands,
                       const std::vector<std::string>& globalFlags) {
  std::vector<std::string> names;
  std::vector<std::string> jobCommands;
  for (const auto& c : commands) {
    names.push_back(c.name);
    if (c.takesJob) jobCommands.push_back(c.name);
  }
  std::string out =
      "# bash completion for lurvik: eval \"$(lurvik completion bash)\"\n"
      "_lurvik() {\n"
      "  local cur=${COMP_WORDS[COMP_CWORD]} cmd=\"\" i\n"
      "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
      "    case ${COMP_WORDS[i]} in -*) ;; *) cmd=${COMP_WORDS[i]}; break ;; esac\n"
      "  done\n"
      "  if [ -z \"$cmd\" ]; then\n"
      "    COMPREPLY=($(compgen -W \"" +
      joined(names) + " " + joined(globalFlags) +
      "\" -- \"$cur\"))\n"
      "    return\n"
      "  fi\n"
      "  local flags=\"" +
      joined(globalFlags) +
      "\"\n"
      "  case $cmd in\n";
  for (const auto& c : commands) {
    out += "    " + c.name + ") flags=\"$flags " + joined(c.flags) + "\" ;;\n";
  }
  out += "  esac\n";
  if (!jobCommands.empty()) {
    std::string pattern;
    for (const auto& n : jobCommands) pattern += (pattern.empty() ? "" : "|") + n;
    out +=
        "  if [[ $cur != -* && $COMP_CWORD -eq $((i + 1)) ]]; then\n"
        "    case $cmd in\n"
        "      " +
        pattern +
        ")\n"
        "        local IFS=$'\\n'\n"
        "        COMPREPLY=($(compgen -W \"$(lurvik jobs --names 2>/dev/null)\" -- \"$cur\"))\n"
        "        return ;;\n"
        "    esac\n"
        "  fi\n";
  }
  out +=
      "  COMPREPLY=($(compgen -W \"$flags\" -- \"$cur\"))\n"
      "}\n"
      "complete -o default -F _lurvik lurvik\n";
  return out;
}

std::string zshScript(const std::vector<CommandSpec>& commands,
                      const std::vector<std::string>& globalFlags) {
  std::string out =
      "#compdef lurvik\n"
      "# zsh completion for lurvik: source <(lurvik completion zsh), or save it as _lurvik in "
      "$fpath\n"
      "_lurvik() {\n"
      "  local -a commands\n"
      "  commands=(\n";
  for (const auto& c : commands) {
    out += "    '" + zshQuoted(c.name) + ":" + zshQuoted(c.description) + "'\n";
  }
  out +=
      "  )\n"
      "  local cmd=\"\" w\n"
      "  for w in ${words[2,CURRENT-1]}; do\n"
      "    [[ $w != -* ]] && { cmd=$w; break; }\n"
      "  done\n"
      "  if [[ -z $cmd ]]; then\n"
      "    _describe 'command' commands\n"
      "    compadd -- " +
      joined(globalFlags) +
      "\n"
      "    return\n"
      "  fi\n"
      "  local -a flags\n"
      "  flags=(" +
      joined(globalFlags) +
      ")\n"
      "  case $cmd in\n";
  for (const auto& c : commands) {
    out += "    " + c.name + ") flags+=(" + joined(c.flags) + ")";
    if (c.takesJob) {
      out +=
          "\n      if [[ $PREFIX != -* && ${words[CURRENT-1]} == $cmd ]]; then\n"
          "        local -a jobs\n"
          "        jobs=(${(f)\"$(lurvik jobs --names 2>/dev/null)\"})\n"
          "        compadd -a jobs\n"
          "        return\n"
          "      fi\n"
          "     ";
    }
    out += " ;;\n";
  }
  out +=
      "  esac\n"
      "  compadd -a flags\n"
      "  _files\n"
      "}\n"
      "if [[ ${zsh_eval_context[-1]} == loadautofunc ]]; then\n"
      "  _lurvik \"$@\"\n"
      "else\n"
      "  compdef _lurvik lurvik\n"
      "fi\n";
  return out;
}

}  // namespace

core::Result<std::string> CompletionScript(std::string_view shell,
                                           const std::vector<CommandSpec>& commands,
                                           const std::vector<std::string>& globalFlags) {
  if (shell == "bash") return bashScript(commands, globalFlags);
  if (shell == "zsh") return zshScript(commands, globalFlags);
  return core::Fail(core::Errorf("no completion for shell \"{}\"; there is bash and zsh", shell));
}

}  // namespace lurvik::cli
