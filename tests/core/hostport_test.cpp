#include "core/hostport.h"

#include <gtest/gtest.h>

#include <string>

namespace lurvik::core {
namespace {

TEST(SplitHostPortTest, AcceptsTheListenAddressForms) {
  struct Case {
    std::string addr;
    std::string host;
    std::string port;
    std::string error;
  };
  const Case cases[] = {
      {"127.0.0.1:9480", "127.0.0.1", "9480", ""},
      {":9480", "", "9480", ""},
      {"[::1]:80", "::1", "80", ""},
      {"[localhost]:80", "localhost", "80", ""},
      {"localhost:0", "localhost", "0", ""},
      {"127.0.0.1", "", "", "address 127.0.0.1: missing port in address"},
      {"::1:80", "", "", "address ::1:80: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
      {"[::1]x:80", "", "", "address [::1]x:80: missing port in address"},
      {"[::1]:80]", "", "", "address [::1]:80]: unexpected bracket in address"},
      {"a[b:80", "", "", "address a[b:80: unexpected bracket in address"},
  };
  for (const Case& c : cases) {
    auto hp = SplitHostPort(c.addr);
    EXPECT_EQ(core::ErrorText(hp), c.error) << c.addr;
    if (!hp) continue;
    EXPECT_EQ(hp->host, c.host) << c.addr;
    EXPECT_EQ(hp->port, c.port) << c.addr;
    EXPECT_EQ(hp->bracketed, c.addr.starts_with('[')) << c.addr;
  }
}

}  // namespace
}  // namespace lurvik::core
