// The parameter-store source of the option set: the one call it needs (list the parameters directly
// under a path, decrypted, one page at a time) and the reading of a list of prefixes into a table
// of option name to value. The network client implements ParameterStore; FakeParameterStore answers
// from memory for tests. Used on the main flow of control only.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace bm::config {

struct GetParametersByPathInput {
  std::string Path;
  bool Recursive = false;
  bool WithDecryption = true;
  // Empty on the first page.
  std::string NextToken;
};

struct Parameter {
  std::string Name;
  std::string Value;
};

struct GetParametersByPathOutput {
  std::vector<Parameter> Parameters;
  // Empty on the last page.
  std::string NextToken;
};

class ParameterStore {
 public:
  ParameterStore() = default;
  ParameterStore(const ParameterStore&) = delete;
  ParameterStore& operator=(const ParameterStore&) = delete;
  virtual ~ParameterStore() = default;

  // One page of the parameters under `in.Path`. An empty optional is an answer that carried no
  // page at all.
  virtual Result<std::optional<GetParametersByPathOutput>> GetParametersByPath(
      const GetParametersByPathInput& in) = 0;
};

// Reads every prefix of the comma-separated `prefixes` in order ('/' appended when missing), page
// after page until the next token is empty or repeats the one just sent. Each parameter whose name
// is longer than the path gives the key (the name without the path) and its value; the first
// prefix and page that yield a key win. Any error drops the whole table.
Result<std::map<std::string, std::string>> readParameterStore(ParameterStore& store,
                                                              std::string_view prefixes);

// An in-memory store for tests: pages per path, every request recorded.
class FakeParameterStore final : public ParameterStore {
 public:
  struct Page {
    std::vector<Parameter> parameters;
    std::string nextToken;
  };

  // A request without a token gets pages[0]; one with token T gets the page after the first page
  // whose next token is T (an empty page when there is none).
  void setPages(const std::string& path, std::vector<Page> pages) {
    pages_[path] = std::move(pages);
  }
  // Every later call fails with this text.
  void failWith(std::string text) { fail_ = std::move(text); }
  // Every later call answers no page.
  void answerNothing() { nothing_ = true; }

  const std::vector<GetParametersByPathInput>& requests() const { return requests_; }

  Result<std::optional<GetParametersByPathOutput>> GetParametersByPath(
      const GetParametersByPathInput& in) override;

 private:
  std::map<std::string, std::vector<Page>> pages_;
  std::optional<std::string> fail_;
  bool nothing_ = false;
  std::vector<GetParametersByPathInput> requests_;
};

}  // namespace bm::config
