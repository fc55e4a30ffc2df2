#include "core/digest/redis/credentials.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/digest/redis/words.h"

namespace bm::digest::redis {
namespace {

// The words of the command with each credential replaced by '?'.
std::string masked(std::string_view verb, std::string_view command,
                   const std::vector<std::string_view>& args) {
  Words<std::string_view> words(command, args);
  std::string_view w;
  std::string out;
  words.next(w);
  out.append(w);
  CredentialScan scan(verb);
  while (words.next(w)) {
    out += ' ';
    out.append(scan.next(w) ? std::string_view("?") : w);
  }
  return out;
}

TEST(CredentialScanTest, MarksOnlyCredentials) {
  struct Case {
    std::string_view verb, command;
    std::vector<std::string_view> args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"auth", "AUTH", {"pw"}, "AUTH ?"},
      {"auth", "AUTH user  pw", {}, "AUTH ? ?"},
      {"config",
       "CONFIG",
       {"SET", "requirepass", "pw", "maxmemory", "1"},
       "CONFIG SET requirepass ? maxmemory 1"},
      {"config",
       "config set",
       {"MasterAuth", "pw", "primaryuser", "u"},
       "config set MasterAuth ? primaryuser ?"},
      {"config", "CONFIG", {"GET", "requirepass"}, "CONFIG GET requirepass"},
      {"config", "CONFIG", {"SET", "maxmemory", "requirepass"}, "CONFIG SET maxmemory requirepass"},
      {"migrate",
       "MIGRATE",
       {"h", "1", "auth", "0", "5", "AUTH", "pw"},
       "MIGRATE h 1 auth 0 5 AUTH ?"},
      {"migrate",
       "MIGRATE",
       {"h", "1", "", "0", "5", "AUTH2", "u", "pw", "KEYS", "auth", "k"},
       "MIGRATE h 1  0 5 AUTH2 ? ? KEYS auth k"},
      {"migrate",
       "MIGRATE",
       {"h", "1", "", "0", "5", "auth", "auth", "auth", "x"},
       "MIGRATE h 1  0 5 auth ? auth ?"},
      {"hello",
       "HELLO",
       {"3", "AUTH", "u", "pw", "SETNAME", "auth"},
       "HELLO 3 AUTH ? ? SETNAME auth"},
      {"hello", "HELLO", {"auth", "x"}, "HELLO auth x"},
      {"get", "GET", {"auth", "x"}, "GET auth x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command));
    EXPECT_EQ(masked(c.verb, c.command, c.args), c.want);
    EXPECT_EQ(mayCarryCredentials(c.verb), c.verb != "get");
  }
}

}  // namespace
}  // namespace bm::digest::redis
