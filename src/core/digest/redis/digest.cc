#include "core/digest/redis/digest.h"

#include <array>
#include <cstddef>

#include "core/digest/digest.h"
#include "core/digest/redis/command_table.h"
#include "core/digest/redis/credentials.h"
#include "core/digest/redis/flags.h"
#include "core/digest/redis/words.h"
#include "core/text/ascii.h"
#include "core/text/utf8.h"

namespace bm::digest::redis {
namespace {

constexpr bool isLetterByte(char c) {
  const char l = text::toLowerAscii(c);
  return l >= 'a' && l <= 'z';
}
// A byte of a word of the word scan, which runs over lower-cased text: '0'-'9' and 'a'-'z'.
constexpr bool isWordByte(char c) { return text::isDigitAscii(c) || (c >= 'a' && c <= 'z'); }
constexpr bool isHexByte(char c) { return text::isDigitAscii(c) || (c >= 'a' && c <= 'f'); }

void appendLower(std::string_view s, std::string& out) {
  const size_t at = out.size();
  out.append(s);
  for (size_t i = at; i < out.size(); ++i) {
    out[i] = text::toLowerAscii(out[i]);
  }
}

// Collapsible prefixes by the byte that precedes the word they apply to (0: the argument's start).
struct PrefixMap {
  bool present = false;
  std::array<std::vector<std::string>, 256> by_byte;
};

PrefixMap& prefixMap() {
  static PrefixMap* m = new PrefixMap();  // never destroyed: decoders may outlive static teardown
  return *m;
}

// The aggressive word: x up to its first digit (exclusive) or its first other non-letter
// (inclusive), whichever comes first, then '?' when anything was cut off. A byte outside ASCII is
// a non-letter, so the cut may fall inside a multi-byte character.
void appendAggressive(std::string_view x, std::string& out) {
  size_t cut = x.size();
  for (size_t i = 0; i < x.size(); ++i) {
    if (!isLetterByte(x[i])) {
      cut = text::isDigitAscii(x[i]) ? i : i + 1;
      break;
    }
  }
  if (cut > 0) {
    appendLower(text::TrimSpace(x.substr(0, cut)), out);
  }
  if (cut < x.size()) {
    out += '?';
  }
}

// Whether the word `w`, lower-cased, begins with `p` (lower case).
bool startsWithLower(std::string_view w, std::string_view p) {
  if (w.size() < p.size()) {
    return false;
  }
  for (size_t i = 0; i < p.size(); ++i) {
    if (text::toLowerAscii(w[i]) != p[i]) {
      return false;
    }
  }
  return true;
}

// The word scan of the hexterminator mode over x, trimmed and lower-cased: runs of [0-9a-z] are
// words, every other byte is copied. A word keeps its letters up to a trailing hexadecimal run or
// its first digit; a word of hexadecimal characters alone becomes '?' unless it starts the
// argument. A collapsible prefix registered under the byte before a word ends the argument.
void appendWordScan(std::string_view x, const PrefixMap* prefixes, std::string& out) {
  const std::string_view s = text::TrimSpace(x);
  // s is read through toLowerAscii: the lower-cased copy is never made.
  size_t i = 0;
  char prev = 0;
  bool at_start = true;
  while (i < s.size()) {
    size_t n = 0;
    ptrdiff_t first_digit = -1;
    ptrdiff_t hex_run = -1;
    while (i + n < s.size() && isWordByte(text::toLowerAscii(s[i + n]))) {
      const char c = text::toLowerAscii(s[i + n]);
      if (first_digit < 0 && text::isDigitAscii(c)) {
        first_digit = static_cast<ptrdiff_t>(n);
      }
      if (!isHexByte(c)) {
        hex_run = -1;
      } else if (hex_run < 0) {
        hex_run = static_cast<ptrdiff_t>(n);
      }
      ++n;
    }
    if (n == 0) {
      prev = text::toLowerAscii(s[i]);
      out += prev;
      ++i;
      at_start = false;
      continue;
    }
    const std::string_view w = s.substr(i, n);  // not yet lower-cased
    if (prefixes != nullptr) {
      for (const std::string& p : prefixes->by_byte[static_cast<uint8_t>(prev)]) {
        if (startsWithLower(w, p)) {
          out.append(p);
          if (w.size() > p.size() || i + n != s.size()) {
            out += '?';
          }
          return;
        }
      }
    }
    if (hex_run == 0) {
      if (!at_start) {
        out += '?';
      } else if (first_digit < 0) {
        appendLower(w, out);
      } else {
        appendLower(w.substr(0, static_cast<size_t>(first_digit)), out);
        out += '?';
      }
    } else if (first_digit < 0) {
      appendLower(w, out);
    } else if (hex_run > 0 && hex_run < first_digit) {
      appendLower(w.substr(0, static_cast<size_t>(hex_run)), out);
      out += '?';
    } else {
      appendLower(w.substr(0, static_cast<size_t>(first_digit)), out);
      out += '?';
    }
    i += n;
    at_start = false;
  }
}

template <class Arg>
std::string_view digestImpl(std::string_view command, std::span<const Arg> args, uint32_t flags,
                            std::string& out) {
  out.clear();
  Words<Arg> words(command, args);
  std::string_view w;
  bool from_command = false;
  if (!words.next(w, from_command)) {
    return {};
  }
  // The words after the first; the usual command word is one word, so this reads no byte twice.
  const size_t b = 1 + words.count();
  // Only the command word is lower-cased; a first word taken from the arguments is looked up as
  // given.
  const CommandSpec* spec = from_command ? lookupCommandFolding(w) : lookupCommand(w);
  if (spec == nullptr) {
    return {};
  }
  const std::string_view verb = spec->name;
  out.append(verb);
  CredentialScan credentials(verb);
  size_t e = b - 1;

  if (spec->has_subcommands) {
    if (b == 1) {
      return verb;
    }
    Words<Arg> after_sub = words;
    std::string_view w1;
    after_sub.next(w1, from_command);
    const std::string_view s = text::TrimSpace(w1);
    bool matched = s.empty() && spec->optional_subcommand;
    std::string_view sub;
    for (size_t i = 0; !matched && i < spec->subcommand_count; ++i) {
      if (text::equalFoldAscii(s, spec->subcommands[i])) {
        sub = spec->subcommands[i];
        matched = true;
      }
    }
    if (matched) {
      out += ' ';
      out.append(sub);
      (void)credentials.next(w1);  // a subcommand is never a credential; the rule counts it
      words = after_sub;
      e = b - 2;
    } else if (!spec->optional_subcommand) {
      out.append(" unknown");
      return verb;
    }
  }

  const auto e32 = static_cast<uint32_t>(e);
  if (e32 < spec->min_args || e32 > spec->max_args) {
    out.append(" invalidargcount");
    return verb;
  }
  if (spec->positions.kind == Positions::kNone || (flags & kCmdOnly) != 0) {
    if (e > 0) {
      out.append(" ?");
    }
    return verb;
  }

  const bool aggressive = (flags & kAggressive) != 0;
  const PrefixMap* prefixes = prefixMap().present ? &prefixMap() : nullptr;
  const Positions& pos = spec->positions;
  size_t k = 0;
  bool masked = false;
  for (size_t j = 0; words.next(w, from_command); ++j) {
    bool keep = true;
    if (pos.kind == Positions::kList) {
      if (k == pos.count && masked) {
        break;
      }
      if (k < pos.count && pos.at[k] == j) {
        ++k;
      } else {
        keep = false;
      }
    }
    // Credentials never enter a digest.
    const bool credential = credentials.next(w);
    if (keep && !credential) {
      if (w.empty()) {
        out.append(" \"\"");
      } else {
        out += ' ';
        if (aggressive) {
          appendAggressive(w, out);
        } else {
          appendWordScan(w, prefixes, out);
        }
      }
      masked = false;
    } else {
      out.append(" ?");
      masked = true;
    }
  }
  while (std::string_view(out).ends_with(" ? ?")) {
    out.resize(out.size() - 2);
  }
  return verb;
}

// Full Unicode lower-casing as far as a word of [0-9a-z] can tell: ASCII letters, the two
// characters outside ASCII whose lower case is an ASCII letter (U+0130, capital I with dot above,
// gives 'i'; the Kelvin sign gives 'k'), and invalid bytes (which become U+FFFD). Other
// characters stay as they are; no word can contain them either way.
std::string lowerPrefixEntry(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    const text::DecodedRune r = text::decodeRune(s);
    if (r.rune == text::kRuneError && r.width == 1) {
      text::appendRune(out, text::kRuneError);
    } else if (r.rune == 0x0130) {
      out += 'i';
    } else if (r.rune == 0x212A) {
      out += 'k';
    } else if (r.width == 1) {
      out += text::toLowerAscii(s[0]);
    } else {
      out.append(s.substr(0, r.width));
    }
    s.remove_prefix(r.width);
  }
  return out;
}

}  // namespace

std::string_view digestWithFlags(std::string_view command, std::span<const std::string_view> args,
                                 uint32_t flags, std::string& digest) {
  return digestImpl(command, args, flags, digest);
}

std::string_view digestWithFlags(std::string_view command, std::span<const std::string> args,
                                 uint32_t flags, std::string& digest) {
  return digestImpl(command, args, flags, digest);
}

std::string_view Digest(std::string_view command, std::span<const std::string_view> args,
                        std::string& digest) {
  return digestImpl(command, args, DigestFlags.load(std::memory_order_acquire), digest);
}

std::string_view Digest(std::string_view command, std::span<const std::string> args,
                        std::string& digest) {
  return digestImpl(command, args, DigestFlags.load(std::memory_order_acquire), digest);
}

DigestResult Digest(std::string_view command, std::span<const std::string_view> args) {
  DigestResult r;
  r.verb = Digest(command, args, r.digest);
  return r;
}

void ProcessCollapsibleSubpartPrefixes() {
  const std::vector<std::string> entries = GetCollapsibleIdPrefix();
  PrefixMap& m = prefixMap();
  for (auto& list : m.by_byte) {
    list.clear();
  }
  m.present = !entries.empty();
  for (const std::string& entry : entries) {
    if (entry.empty()) {
      continue;
    }
    std::string lower = lowerPrefixEntry(entry);
    const auto first = static_cast<uint8_t>(lower[0]);
    if (first >= 'a' && first <= 'z') {
      m.by_byte[0].push_back(std::move(lower));
    } else {
      m.by_byte[first].push_back(lower.substr(1));
    }
  }
}

}  // namespace bm::digest::redis
