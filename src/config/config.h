// The process-wide option set. Components register their options on it during start-up; Parse
// then merges, in falling precedence, the command line, the BM_ environment, the JSON
// configuration files and the parameter store, each option keeping the value of the first source
// that sets it (the hosted API's values are merged later with SetMultipleWithSource). It prints the
// usage texts, the version and the build line, and answers every option's current text and source
// for the configuration report.
//
// One table of options drives everything: name, help, value object, default text, and the hidden,
// sensitive and URL marks. Sensitive values are never shown ("<sensitive>" in listings, no value
// in reports); URL passwords are shown as "xxxxx". A sensitive value given on the command line is
// overwritten in the process's argument memory once it is parsed.
//
// Not thread-safe: registration, Parse and the merges run on the main flow of control before the
// long-running tasks start; the option variables are read afterwards without locks. Registered
// variables and value objects must outlive the option set.
#pragma once

#include <concepts>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/parameter_store.h"
#include "config/value.h"
#include "core/base/result.h"
#include "core/base/time.h"

namespace bm::config {

// One option as the configuration report sees it. A sensitive option has no value.
struct CurrentOption {
  std::optional<std::string> Value;
  std::string Source;
  bool Sensitive = false;
};
using CurrentOptions = std::map<std::string, CurrentOption>;

// Source names, in precedence order.
inline constexpr std::string_view kSourceCmdline = "cmdline";
inline constexpr std::string_view kSourceArgs = "args";
inline constexpr std::string_view kSourceEnviron = "environ";
inline constexpr std::string_view kSourceCfgfile = "cfgfile";
inline constexpr std::string_view kSourceAwsps = "awsps";
inline constexpr std::string_view kSourceApi = "api";

// The variable kinds Add accepts; anything else does not compile.
template <class T>
concept OptionVariable = std::same_as<T, bool> || std::same_as<T, int64_t> ||
    std::same_as<T, uint64_t> || std::same_as<T, double> || std::same_as<T, Duration> ||
    std::same_as<T, std::string> || std::derived_from<T, Value>;

// Makes the parameter-store client; a null client or an error fails the parse.
using ParameterStoreFactory = std::function<Result<std::unique_ptr<ParameterStore>>()>;

class Config {
 public:
  // Identity, filled by the entry point before Init.
  std::string Name;
  config::Version Version;
  std::string Synopsis;
  std::string ConfigFile;            // comma-separated; the value of `config-file`
  std::string EnvPrefix;             // "BM": variables BM_<NAME> set options
  std::string ParameterStorePrefix;  // comma-separated; the value of `parameter-store-prefix`
  std::string BuildVersion;

  Config() = default;
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // Registers the option set's own options on the first call; every call forgets the recorded
  // sources.
  void Init();

  // Registers `variable` as option `name`; its current value is the default. A value object is
  // registered as it is. A name registered twice throws bm::Panic ("<Name> flag redefined: x").
  template <OptionVariable T>
  void Add(T& variable, std::string_view name, std::string_view help);

  // Leaves the option out of the ordinary usage texts.
  void Hide(std::string_view name);
  // Never shows the option's value.
  void SetSensitive(std::string_view name);
  // Shows the option's value with any URL password as "xxxxx". Options whose names end in "-uri"
  // or "-url" are URL-valued without this call.
  void SetURLValued(std::string_view name);

  // Merges every source (see the header comment); with no list the process's arguments are read
  // ("cmdline"), otherwise `args` ("args"). `version`/`build-version` print and exit 0 once the
  // command line is read; `help-json`/`help`/`h` print and exit 0 once every source is merged.
  // Answers the first fatal error; the options are then partly merged.
  Status Parse();
  Status Parse(const std::vector<std::string>& args);

  // Merges a table of option name to text from `source` below every earlier source; failures and
  // unknown names are ignored.
  void SetMultipleWithSource(std::string_view source,
                             const std::map<std::string, std::string>& values);

  // Every option's shown text (none when sensitive), recorded source and sensitive mark.
  CurrentOptions CurrentConfig() const;

  // The usage texts; Usage and UsageJSON write them to standard output.
  std::string usageText(bool showHidden);
  std::string usageJSONText(bool showHidden, bool indent);
  void Usage(bool showHidden);
  void UsageJSON(bool showHidden, bool indent);
  // The JSON usage with every option and its scope.
  Result<std::string> MarshalJSON();

  // True when some source set the option.
  bool IsSet(std::string_view name) const { return marks_.count(std::string(name)) != 0; }
  // The current text of a registered option.
  std::optional<std::string> textOf(std::string_view name) const;

  // Platform hooks: the parameter-store client (none by default: a non-empty prefix then fails
  // the parse with "failed to create ssm client"), and the environment entries read in place of
  // the process environment.
  void setParameterStoreFactory(ParameterStoreFactory factory) { factory_ = std::move(factory); }
  void setEnviron(std::vector<std::string> entries) { environ_ = std::move(entries); }

 private:
  struct Option {
    std::string name;
    std::string help;
    std::string default_text;
    Value* value = nullptr;
    std::unique_ptr<Value> owned;
  };
  // One option given on the command line: where its value text sits in the argument list.
  struct ArgUse {
    std::string name;
    size_t arg = 0;
    size_t offset = 0;
    size_t length = 0;
  };

  void addValue(std::unique_ptr<Value> owned, Value* value, std::string_view name,
                std::string_view help);
  Status setOne(const std::string& name, std::string_view text);
  Status mergeTable(std::string_view source,
                    const std::vector<std::pair<std::string, std::string>>& table);
  Status parseCommandLine(const std::vector<std::string>& args, std::vector<ArgUse>* uses);
  std::vector<std::pair<std::string, std::string>> environTable() const;
  Status readFile(const std::string& path);
  Status readFiles(const std::string& list);
  Status parseWith(const std::vector<std::string>& args, std::string_view source,
                   const class ProcessArgs* process);
  std::string shownText(const Option& o, const std::string& text) const;
  bool isURLValued(const std::string& name) const;
  [[noreturn]] static void printAndExit(std::string_view text);

  bool inited_ = false;
  std::map<std::string, Option> options_;  // byte-wise name order
  std::set<std::string> marks_;
  std::set<std::string> hidden_;
  std::set<std::string> sensitive_;
  std::set<std::string> url_valued_;
  std::map<std::string, std::string> sources_;
  ParameterStoreFactory factory_;
  std::unique_ptr<ParameterStore> ssm_client_;
  std::optional<std::vector<std::string>> environ_;

  bool version_ = false;
  bool build_version_ = false;
  bool help_ = false;
  bool help_json_ = false;
};

// The one option set of the process.
Config& Global();

template <OptionVariable T>
void Config::Add(T& variable, std::string_view name, std::string_view help) {
  if constexpr (std::derived_from<T, Value>) {
    addValue(nullptr, &variable, name, help);
  } else if constexpr (std::same_as<T, bool>) {
    addValue(std::make_unique<BoolValue>(&variable), nullptr, name, help);
  } else if constexpr (std::same_as<T, int64_t>) {
    addValue(std::make_unique<Int64Value>(&variable), nullptr, name, help);
  } else if constexpr (std::same_as<T, uint64_t>) {
    addValue(std::make_unique<Uint64Value>(&variable), nullptr, name, help);
  } else if constexpr (std::same_as<T, double>) {
    addValue(std::make_unique<Float64Value>(&variable), nullptr, name, help);
  } else if constexpr (std::same_as<T, Duration>) {
    addValue(std::make_unique<DurationValue>(&variable), nullptr, name, help);
  } else {
    addValue(std::make_unique<StringValue>(&variable), nullptr, name, help);
  }
}

}  // namespace bm::config
