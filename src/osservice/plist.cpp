#include "osservice/plist.h"

#include "core/text.h"

namespace lurvik::osservice {

std::string xmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  core::AppendMarkupEscaped(out, text, /*quotes=*/false);
  return out;
}

std::string RenderPlist(const AgentPlist& plist) {
  auto string = [](std::string_view value) { return "<string>" + xmlEscape(value) + "</string>"; };
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "  <dict>\n";
  out += "    <key>Label</key>\n";
  out += "    " + string(plist.label) + "\n";
  out += "    <key>ProgramArguments</key>\n";
  out += "    <array>\n";
  out += "      " + string(plist.executable) + "\n";
  out += "    </array>\n";
  out += "    <key>EnvironmentVariables</key>\n";
  out += "    <dict>\n";
  for (const auto& [key, value] : plist.environment) {
    out += "      <key>" + xmlEscape(key) + "</key>" + string(value) + "\n";
  }
  out += "    </dict>\n";
  out += "    <key>RunAtLoad</key>\n";
  out += "    <true/>\n";
  out += "    <key>KeepAlive</key>\n";
  out += "    <true/>\n";
  out += "    <key>StandardOutPath</key>\n";
  out += "    " + string(plist.stdoutPath) + "\n";
  out += "    <key>StandardErrorPath</key>\n";
  out += "    " + string(plist.stderrPath) + "\n";
  out += "  </dict>\n";
  out += "</plist>\n";
  return out;
}

}  // namespace lurvik::osservice
