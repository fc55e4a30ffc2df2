// Fuzz target for Digest. Input: a flags byte, a prefix-set byte, a table byte (odd: a command word
// from the table is put in front of the command word), then the command word and the arguments
// separated by zero bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/digest/digest.h"
#include "core/digest/redis/command_table.h"
#include "core/digest/redis/digest.h"
#include "core/digest/redis/flags.h"
#include "core/ident/ident.h"

namespace {

using namespace bm::digest::redis;

void check(bool ok) {
  if (!ok) {
    std::abort();
  }
}

int g_prefix_set = -1;

void usePrefixSet(int set) {
  if (set == g_prefix_set) {
    return;
  }
  g_prefix_set = set;
  if (set == 0) {
    bm::digest::SetCollapsibleIdPrefix({});
  } else {
    // One name, "\u212A" "ey", split so that the 'e' is not read as a hex digit.
    bm::digest::SetCollapsibleIdPrefix({"cart", ":user", "key", ":", "-",
                                        // NOLINTNEXTLINE(bugprone-suspicious-missing-comma)
                                        "\xE2\x84\xAA"
                                        "ey",
                                        "u"});
  }
  ProcessCollapsibleSubpartPrefixes();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) {
    return 0;
  }
  const uint32_t flags = data[0];
  usePrefixSet(data[1] & 1);
  const uint8_t table_byte = data[2];
  std::string_view rest(reinterpret_cast<const char*>(data) + 3, size - 3);

  std::vector<std::string> words;
  while (true) {
    size_t z = rest.find('\0');
    words.emplace_back(rest.substr(0, z));
    if (z == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(z + 1);
  }
  std::string command = words[0];
  if (table_byte & 1) {
    const auto all = allCommands();
    command = std::string(all[(table_byte >> 1) % all.size()].name) + " " + command;
  }
  const std::vector<std::string> args(words.begin() + 1, words.end());
  const std::vector<std::string_view> arg_views(args.begin(), args.end());

  std::string digest;
  const std::string_view verb = digestWithFlags(command, arg_views, flags, digest);
  std::string again = "reused buffer";
  check(digestWithFlags(command, std::span<const std::string>(args), flags, again) == verb);
  check(again == digest);

  if (verb.empty()) {
    check(digest.empty());
    return 0;
  }
  check(lookupCommand(verb) != nullptr);
  check(digest.starts_with(verb));
  check(!digest.ends_with(" ? ?"));
  if ((flags & kCmdOnly) != 0) {
    // The command, its subcommand and at most one " ?" or a fixed word.
    check(digest.size() <= verb.size() + 1 + 16 + sizeof(" invalidargcount"));
  }
  (void)bm::ident::IDFromString(digest);
  return 0;
}
