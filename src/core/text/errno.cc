#include "core/text/errno.h"

#include <algorithm>
#include <iterator>

namespace bm::text {
namespace {

struct ErrnoEntry {
  int err;
  const char* text;
};

constexpr ErrnoEntry kErrnoTexts[] = {
#include "core/text/errno_table.inc"
};

}  // namespace

std::string ErrnoText(int err) {
  auto it = std::lower_bound(std::begin(kErrnoTexts), std::end(kErrnoTexts), err,
                             [](const ErrnoEntry& e, int v) { return e.err < v; });
  if (it != std::end(kErrnoTexts) && it->err == err) {
    return it->text;
  }
  return "errno " + std::to_string(err);
}

std::string PathError(std::string_view op, std::string_view path, int err) {
  std::string out(op);
  out.push_back(' ');
  out += path;
  out += ": ";
  out += ErrnoText(err);
  return out;
}

std::string SyscallError(std::string_view op, int err) {
  std::string out(op);
  out += ": ";
  out += ErrnoText(err);
  return out;
}

}  // namespace bm::text
