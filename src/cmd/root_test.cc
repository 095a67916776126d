/*
 * Checks the command line from the outside: the exact help text, the output for an unknown flag,
 * and the message Options::Validate gives for different mixes of settings. The two command tests
 * each run a fresh NewCommand, capture one output stream and compare it with kHelp. The validation
 * test skips the parser and changes the fields of Options directly. No test gets as far as
 * starting the server.
 */
#include "cmd/root.h"

#include <gtest/gtest.h>

namespace tovo_mg::cmd {
namespace {

// Flags stand in alphabetical order here, not in the order AddFlags registers them, and a default
// shown is the initial value of the field in Options. A flag whose field starts empty shows none.
// A changed default, flag description or use line needs the same change here.
constexpr char kHelp[] =
    "tovo manager exporter\n"
    "\n"
    "Usage:\n"
    "  tovo-mg-exporter [FLAGS] [flags]\n"
    "\n"
    "Flags:\n"
    "      --allow-addr strings       List of IP addresses to allow access to this "
    "service. (default [127.0.0.1])\n"
    "  -h, --help                     help for tovo-mg-exporter\n"
    "      --listen-addr string       The address to listen on for HTTP requests. "
    "(default \":9100\")\n"
    "      --metrics-path string      Path under which to expose metrics. (default "
    "\"/metrics\")\n"
    "      --tovo-access-key string   The access key of the tovo service.\n"
    "      --tovo-base-url string     The base URL of the tovo service. (default "
    "\"http://127.0.0.1:8080/client/api\")\n"
    "      --tovo-mg-name string      The name of the tovo Manager.\n"
    "      --tovo-secret-key string   The secret key of the tovo service.\n";

TEST(CommandTest, HelpTextIsExact) {
  auto c = NewCommand();
  testing::internal::CaptureStdout();
  ASSERT_EQ(c->Execute({"--help"}), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), kHelp);
}

TEST(CommandTest, ParseErrorPrintsUsageOnStderr) {
  auto c = NewCommand();
  testing::internal::CaptureStderr();
  ASSERT_EQ(c->Execute({"--port", "9100"}), 1);
  // After a parse error the usage starts at "Usage:", without the description line above it, and
  // ends with one newline more than the help.
  const std::string usage = std::string(kHelp).substr(std::string(kHelp).find("Usage:"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Error: unknown flag: --port\n" + usage + "\n");
}

TEST(ValidateTest, Table) {
  struct Case {
    std::string name;
    std::function<void(Options&)> change;
    std::string error;
  };
  // Fills the three settings that start empty; base_url has a default, so this alone makes a
  // default Options valid.
  auto manager = [](Options& o) {
    o.mg_name = "mg";
    o.access_key = "a";
    o.secret_key = "s";
  };
  const std::string first = "must specify --listen-addr, --allow-addr, --metrics-path";
  const std::string second =
      "must specify --tovo-mg-name, --tovo-base-url, --tovo-access-key, "
      "--tovo-secret-key";
  const std::vector<Case> cases = {
      {"defaults lack the manager", [](Options&) {}, second},
      {"all set", manager, ""},
      {"empty listen address wins over the manager group",
       [](Options& o) { o.listen_addr.clear(); }, first},
      {"empty allow list",
       [&](Options& o) {
         manager(o);
         o.allow_addrs.clear();
       },
       first},
      {"allow list of empty entries",
       [&](Options& o) {
         // The list has one entry, so the empty() check lets it through and AllowList::Parse is
         // what refuses it.
         manager(o);
         o.allow_addrs = {""};
       },
       "no --allow-addr entry is an IP address or CIDR prefix: \"\""},
      {"a host name beside an address passes; it never matches",
       [&](Options& o) {
         // One readable entry is enough: "::1" parses, so the other two raise no error.
         manager(o);
         o.allow_addrs = {"::1", "prometheus.example.net", ""};
       },
       ""},
      {"nothing on the allow list can match",
       [&](Options& o) {
         // An IPv4 prefix has at most 32 bits, so "/33" is refused like the host name; the message
         // quotes all three entries in list order.
         manager(o);
         o.allow_addrs = {"prometheus.example.net", "", "10.0.0.0/33"};
       },
       "no --allow-addr entry is an IP address or CIDR prefix: "
       "\"prometheus.example.net\", \"\", \"10.0.0.0/33\""},
      {"addresses and prefixes pass",
       [&](Options& o) {
         manager(o);
         o.allow_addrs = {"[::1]", "10.0.0.0/8", "2001:db8::/32"};
       },
       ""},
      {"the manager group wins over a bad entry",
       [](Options& o) { o.allow_addrs = {"x"}; }, second},
      {"a missing flag wins over a bad entry",
       [&](Options& o) {
         manager(o);
         o.allow_addrs = {"x"};
         o.metrics_path.clear();
       },
       first},
      {"empty metrics path",
       [&](Options& o) {
         manager(o);
         o.metrics_path.clear();
       },
       first},
      {"empty base URL",
       [&](Options& o) {
         manager(o);
         o.base_url.clear();
       },
       second},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    c.change(o);
    const common::Status st = o.Validate();
    // An accepted case has an empty expected text, so one comparison covers both outcomes.
    EXPECT_EQ(st.ok() ? "" : st.error().text(), c.error);
  }
}

}  // namespace
}  // namespace tovo_mg::cmd
