/*
 * Checks the proxy choice in two layers. A table runs ProxyFor on environments built by hand, so
 * those rows do not depend on the variables of the machine. A separate test changes the real
 * process environment through a scoped guard, to check how the variables are read and which
 * spelling wins.
 */
#include "tovo/proxy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace tovo_mg::tovo {
namespace {

TEST(ProxyForTest, FollowsTheUsualRules) {
  struct Case {
    const char* name;
    ProxyEnvironment env;
    const char* scheme;
    const char* host;
    int port;
    // The expected URL, where the empty text means a direct connection.
    const char* proxy;
  };
  // The two proxies differ in host, so a row also shows which variable was chosen.
  const ProxyEnvironment both{"http://hp:3128", "http://sp:3128", ""};
  // Keeps both proxies set, so an empty result in these rows can only come from no_proxy or the
  // loopback rule.
  const auto with_no = [](const char* no) {
    return ProxyEnvironment{"http://hp:3128", "http://sp:3128", no};
  };
  const std::vector<Case> cases = {
      {"http uses http_proxy", both, "http", "mgr", 80, "http://hp:3128"},
      {"https uses https_proxy", both, "https", "mgr", 443, "http://sp:3128"},
      {"scheme case", both, "HTTPS", "mgr", 443, "http://sp:3128"},
      {"https without https_proxy is direct",
       {"http://hp:1", "", ""},
       "https",
       "mgr",
       443,
       ""},
      {"a proxy without scheme is http",
       {"hp:3128", "", ""},
       "http",
       "mgr",
       80,
       "http://hp:3128"},
      {"socks proxy kept",
       {"socks5://s:1080", "", ""},
       "http",
       "mgr",
       80,
       "socks5://s:1080"},
      {"no variables", {}, "http", "mgr", 80, ""},
      {"localhost", both, "http", "localhost", 80, ""},
      {"LOCALHOST", both, "http", "LOCALHOST", 80, ""},
      {"127.0.0.1", both, "http", "127.0.0.1", 80, ""},
      {"127.9.9.9", both, "https", "127.9.9.9", 443, ""},
      {"::1", both, "http", "::1", 80, ""},
      {"[::1]", both, "http", "[::1]", 80, ""},
      {"no_proxy *", with_no("*"), "http", "mgr", 80, ""},
      {"name matches itself", with_no("example.com"), "http", "example.com", 80, ""},
      {"name matches subdomains", with_no("example.com"), "http", "a.b.example.com", 80,
       ""},
      {"name is no suffix of another name", with_no("example.com"), "http",
       "notexample.com", 80, "http://hp:3128"},
      {"leading dot: subdomains only", with_no(".example.com"), "http", "example.com", 80,
       "http://hp:3128"},
      {"leading dot matches subdomain", with_no(".example.com"), "http", "a.example.com",
       80, ""},
      {"star dot like leading dot", with_no("*.example.com"), "http", "a.example.com", 80,
       ""},
      {"list with blanks and case", with_no("foo, Example.COM ,bar"), "http",
       "example.com", 80, ""},
      {"host case", with_no("example.com"), "http", "EXAMPLE.com", 80, ""},
      {"port must match", with_no("example.com:8443"), "https", "example.com", 443,
       "http://sp:3128"},
      {"port matches", with_no("example.com:8443"), "https", "example.com", 8443, ""},
      {"ip", with_no("192.168.1.5"), "http", "192.168.1.5", 80, ""},
      {"other ip", with_no("192.168.1.5"), "http", "192.168.1.6", 80, "http://hp:3128"},
      {"cidr inside", with_no("10.0.0.0/8"), "http", "10.1.2.3", 80, ""},
      {"cidr outside", with_no("10.0.0.0/8"), "http", "11.0.0.1", 80, "http://hp:3128"},
      {"cidr v6", with_no("fd00::/8"), "http", "[fd12::1]", 80, ""},
      {"cidr does not match names", with_no("10.0.0.0/8"), "http", "ten.example", 80,
       "http://hp:3128"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // ProxyFor returns a std::string, so this compares characters and not pointers.
    EXPECT_EQ(ProxyFor(c.env, c.scheme, c.host, c.port), c.proxy);
  }
}

// Sets and restores one environment variable.
class ScopedEnv {
 public:
  // A null value removes the variable, while an empty one sets it to the empty text; the test
  // below needs both.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copies the old value before setenv or unsetenv can invalidate the pointer.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // Runs also when an assertion leaves the test early, so later tests in the process see the
  // former environment.
  ~ScopedEnv() {
    if (old_.has_value()) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Not copied: the name must outlive the guard, as the string literals used here do.
  const char* name_;
  // Without a value the variable was unset before and is removed again, not left empty.
  std::optional<std::string> old_;
};

// Pins all six variables, so the shell that starts the test cannot influence it. The guards must
// be alive when FromProcess runs.
TEST(ProxyEnvironmentTest, UpperCaseWinsOverLowerCase) {
  ScopedEnv a("HTTP_PROXY", "http://upper:1");
  ScopedEnv b("http_proxy", "http://lower:1");
  // Covers the unset upper-case name; NO_PROXY below covers the one that is set but empty. Both
  // must fall back to lower case.
  ScopedEnv c("HTTPS_PROXY", nullptr);
  ScopedEnv d("https_proxy", "http://lower-s:1");
  ScopedEnv e("NO_PROXY", "");
  ScopedEnv f("no_proxy", "internal");
  const ProxyEnvironment env = ProxyEnvironment::FromProcess();
  EXPECT_EQ(env.http_proxy, "http://upper:1");
  EXPECT_EQ(env.https_proxy, "http://lower-s:1");
  EXPECT_EQ(env.no_proxy, "internal");
}

}  // namespace
}  // namespace tovo_mg::tovo
