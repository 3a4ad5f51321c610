#include "core/syserror.h"

#include <fmt/format.h>

#include <cctype>
#include <system_error>

namespace lurvik::core {

std::string ErrnoText(int err) {
  std::string text = std::generic_category().message(err);
  // The C library capitalises its descriptions; messages of this system are lower-case.
  if (!text.empty() && std::isupper(static_cast<unsigned char>(text[0])) &&
      (text.size() < 2 || !std::isupper(static_cast<unsigned char>(text[1])))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

Error SysError(std::string_view op, std::string_view subject, int err) {
  if (subject.empty()) return Errorf("{}: {}", op, ErrnoText(err));
  return Errorf("{} {}: {}", op, subject, ErrnoText(err));
}

}  // namespace lurvik::core
