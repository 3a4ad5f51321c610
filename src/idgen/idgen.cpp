#include "idgen/idgen.h"

#include <sys/types.h>

// getentropy is declared in <sys/random.h> on macOS and in both headers on glibc.
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/syserror.h"

namespace lurvik::idgen {

namespace {
constexpr size_t kRandomBytes = 12;
constexpr char kHex[] = "0123456789abcdef";
}  // namespace

core::Result<std::string> New(std::string_view prefix) {
  unsigned char bytes[kRandomBytes];
  // getentropy reads the kernel's CSPRNG on both platforms without a file descriptor, so it
  // cannot fail for lack of descriptors or a missing /dev; requests up to 256 bytes never block
  // once the pool is initialised.
  if (getentropy(bytes, sizeof bytes) != 0) {
    return core::Fail(fmt::format("read random bytes: {}", core::ErrnoText(errno)));
  }
  std::string id;
  id.reserve(prefix.size() + 1 + 2 * kRandomBytes);
  id.append(prefix);
  id += '_';
  for (unsigned char b : bytes) {
    id += kHex[b >> 4];
    id += kHex[b & 0x0f];
  }
  return id;
}

}  // namespace lurvik::idgen
