// The text of the launchd agent's property list: an XML plist with one dictionary holding the
// label, the program to start, its environment, the always-on flags and the two log paths,
// indented by two spaces per nesting level. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lurvik::osservice {

// Everything the agent file says; the installer fills it with absolute paths.
struct AgentPlist {
  std::string label;
  std::string executable;
  // Written in this order, each as a key followed by its string on one line.
  std::vector<std::pair<std::string, std::string>> environment;
  std::string stdoutPath;
  std::string stderrPath;
};

// The whole file, ending in a newline. Every value is escaped with xmlEscape.
std::string RenderPlist(const AgentPlist& plist);

// text with "&", "<" and ">" written as "&amp;", "&lt;" and "&gt;".
std::string xmlEscape(std::string_view text);

}  // namespace lurvik::osservice
