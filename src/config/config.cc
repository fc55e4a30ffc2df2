#include "config/config.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "config/jsonfile.h"
#include "config/procargs.h"
#include "config/redact.h"
#include "core/base/panic.h"
#include "core/base/process.h"
#include "core/text/ascii.h"
#include "core/text/quote.h"
#include "core/text/utf8.h"

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace bm::config {

namespace {

constexpr size_t kHeadWidth = 30;
constexpr size_t kNameWidth = 27;

size_t runeCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    auto r = text::decodeRune(s);
    s.remove_prefix(r.width == 0 ? 1 : r.width);
    ++n;
  }
  return n;
}

// Go's %-Ns: pads with blanks to N characters.
void appendPadded(std::string& out, std::string_view s, size_t width) {
  out.append(s);
  size_t n = runeCount(s);
  if (n < width) {
    out.append(width - n, ' ');
  }
}

std::vector<std::string> splitComma(std::string_view list) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) {
      out.emplace_back(list.substr(start));
      return out;
    }
    out.emplace_back(list.substr(start, comma - start));
    start = comma + 1;
  }
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Reads a whole file; answers the open error as Go's os.Open writes it, or no content when the
// file opened but could not be read.
Result<std::optional<std::string>> readWhole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return Err(fmt::format("open {}: {}", path, errnoText(errno)));
  }
  UniqueFd owned(fd);
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return std::optional<std::string>();
    }
    if (n == 0) {
      break;
    }
    data.append(buf, static_cast<size_t>(n));
  }
  return std::optional<std::string>(std::move(data));
}

}  // namespace

Config& Global() {
  static Config* config = new Config();  // never destroyed: tasks may read options at exit
  return *config;
}

void Config::Init() {
  if (!inited_) {
    inited_ = true;
    Add(ConfigFile, "config-file", "Read configuration from this array of files");
    Add(ParameterStorePrefix, "parameter-store-prefix", "Parameter store prefixes comma separated");
    Add(version_, "version", "Show version and exit");
    Add(build_version_, "build-version", "Show build version and exit");
    Add(help_, "help", "Show this usage message");
    bool* help = &help_;
    addValue(std::make_unique<BoolValue>(help), nullptr, "h", "Show this usage message");
    Add(help_json_, "help-json", "Show this usage message as JSON");
    hidden_.insert("h");
    hidden_.insert("build-version");
  }
  sources_.clear();
}

void Config::addValue(std::unique_ptr<Value> owned, Value* value, std::string_view name,
                      std::string_view help) {
  if (!inited_) {
    Init();
  }
  std::string key(name);
  if (options_.count(key) != 0) {
    throw Panic(Name.empty() ? fmt::format("flag redefined: {}", name)
                             : fmt::format("{} flag redefined: {}", Name, name));
  }
  Option o;
  o.name = key;
  o.help = std::string(help);
  o.owned = std::move(owned);
  o.value = o.owned ? o.owned.get() : value;
  o.default_text = o.value->text();
  options_.emplace(key, std::move(o));
}

void Config::Hide(std::string_view name) { hidden_.emplace(name); }
void Config::SetSensitive(std::string_view name) { sensitive_.emplace(name); }
void Config::SetURLValued(std::string_view name) { url_valued_.emplace(name); }

bool Config::isURLValued(const std::string& name) const {
  return url_valued_.count(name) != 0 || endsWith(name, "-uri") || endsWith(name, "-url");
}

std::string Config::shownText(const Option& o, const std::string& text) const {
  if (!isURLValued(o.name)) {
    return text;
  }
  if (dynamic_cast<const StringSlice*>(o.value) != nullptr) {
    return redactURLList(text);
  }
  return redactURLPassword(text);
}

std::optional<std::string> Config::textOf(std::string_view name) const {
  auto it = options_.find(std::string(name));
  if (it == options_.end()) {
    return std::nullopt;
  }
  return it->second.value->text();
}

Status Config::setOne(const std::string& name, std::string_view text) {
  auto it = options_.find(name);
  if (it == options_.end()) {
    return Err(fmt::format("no such flag -{}", name));
  }
  auto st = it->second.value->set(text);
  if (!st) {
    return st;
  }
  marks_.insert(name);
  return Ok();
}

Status Config::mergeTable(std::string_view source,
                          const std::vector<std::pair<std::string, std::string>>& table) {
  const std::set<std::string> marked = marks_;
  Status last = Ok();
  for (const auto& [name, text] : table) {
    if (marked.count(name) != 0) {
      continue;
    }
    auto st = setOne(name, text);
    if (st) {
      sources_[name] = std::string(source);
    } else {
      last = st;
    }
  }
  return last;
}

Status Config::parseCommandLine(const std::vector<std::string>& args, std::vector<ArgUse>* uses) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') {
      return Ok();
    }
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {
        return Ok();  // "--" ends the options
      }
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Err("bad flag syntax: " + s);
    }
    size_t flag_arg = i++;
    bool has_value = false;
    std::string value;
    ArgUse use{"", flag_arg, 0, 0};
    for (size_t k = 1; k < name.size(); ++k) {
      if (name[k] == '=') {
        value = name.substr(k + 1);
        has_value = true;
        use.offset = minuses + k + 1;
        name.resize(k);
        break;
      }
    }
    auto it = options_.find(name);
    if (it == options_.end()) {
      return Err("flag provided but not defined: -" + name);
    }
    Value* v = it->second.value;
    use.name = name;
    if (v->isBoolFlag()) {
      if (has_value) {
        use.length = value.size();
        uses->push_back(use);
        auto st = v->set(value);
        if (!st) {
          return Err(fmt::format("invalid boolean value {} for -{}: {}", text::Quote(value), name,
                                 st.error()));
        }
      } else {
        auto st = v->set("true");
        if (!st) {
          return Err(fmt::format("invalid boolean flag {}: {}", name, st.error()));
        }
      }
    } else {
      if (!has_value && i < args.size()) {
        has_value = true;
        value = args[i];
        use.arg = i++;
        use.offset = 0;
      }
      if (!has_value) {
        return Err("flag needs an argument: -" + name);
      }
      use.length = value.size();
      uses->push_back(use);
      auto st = v->set(value);
      if (!st) {
        // The value of a sensitive option never reaches the fatal line.
        std::string shown = sensitive_.count(name) != 0 ? std::string("<sensitive>") : value;
        return Err(
            fmt::format("invalid value {} for flag -{}: {}", text::Quote(shown), name, st.error()));
      }
    }
    marks_.insert(name);
  }
  return Ok();
}

std::vector<std::pair<std::string, std::string>> Config::environTable() const {
  std::vector<std::string> entries;
  if (environ_) {
    entries = *environ_;
  } else {
    for (char** e = ::environ; e != nullptr && *e != nullptr; ++e) {
      entries.emplace_back(*e);
    }
  }
  const std::string prefix = EnvPrefix + "_";
  std::map<std::string, std::string> table;  // a later duplicate wins
  for (const auto& e : entries) {
    if (e.compare(0, prefix.size(), prefix) != 0) {
      continue;
    }
    size_t eq = e.find('=');
    if (eq == std::string::npos || eq < prefix.size()) {
      continue;
    }
    std::string name = e.substr(prefix.size(), eq - prefix.size());
    for (char& c : name) {
      c = c == '_' ? '-' : text::toLowerAscii(c);
    }
    table[name] = e.substr(eq + 1);
  }
  return {table.begin(), table.end()};
}

Status Config::readFile(const std::string& path) {
  auto content = readWhole(path);
  if (!content) {
    if (marks_.count("config-file") != 0) {
      return Err(content.error());
    }
    return Ok();
  }
  if (!content->has_value()) {
    return Ok();  // opened but unreadable: skipped
  }
  auto members = decodeConfigObject(**content);
  if (!members) {
    return Err(fmt::format("{}: {}", path, members.error()));
  }
  for (const auto& [name, text] : *members) {
    if (marks_.count(name) != 0) {
      continue;
    }
    auto st = setOne(name, text);
    if (!st) {
      if (st.error().text().find("no such flag") != std::string::npos) {
        continue;
      }
      return st;
    }
    sources_[name] = std::string(kSourceCfgfile);
  }
  return Ok();
}

Status Config::readFiles(const std::string& list) {
  // The list is split once, so a file that sets `config-file` changes only its set-mark. An
  // empty entry names no file.
  for (const auto& path : splitComma(list)) {
    if (path.empty()) {
      continue;
    }
    auto st = readFile(path);
    if (!st) {
      return st;
    }
  }
  return Ok();
}

Status Config::Parse() {
  ProcessArgs process = ProcessArgs::load();
  return parseWith(process.args(), kSourceCmdline, &process);
}

Status Config::Parse(const std::vector<std::string>& args) {
  return parseWith(args, kSourceArgs, nullptr);
}

Status Config::parseWith(const std::vector<std::string>& args, std::string_view source,
                         const ProcessArgs* process) {
  Init();
  if (EnvPrefix.find('=') != std::string::npos) {
    return Err("invalid character in environment prefix: '='");
  }
  // Overwrites the sensitive values the command line carried, in the process's memory.
  auto scrub = [&](const std::vector<ArgUse>& uses) {
    if (process == nullptr) {
      return;
    }
    for (const auto& u : uses) {
      if (sensitive_.count(u.name) != 0) {
        process->overwrite(u.arg, u.offset, u.length);
      }
    }
  };

  // A first pass over the command line, the environment and the files, with nothing protected,
  // so that the parameter-store prefix any of them names is known before the store is read. Its
  // values stay until the passes below write them again.
  {
    auto saved_marks = marks_;
    auto saved_config_file = ConfigFile;
    auto saved_sources = sources_;
    std::vector<ArgUse> uses;
    auto st = parseCommandLine(args, &uses);
    scrub(uses);
    if (!st) {
      return st;
    }
    marks_.clear();
    // An environment value that does not parse is ignored, as on the full pass below.
    (void)mergeTable(kSourceEnviron, environTable());
    marks_.clear();
    if (!ConfigFile.empty()) {
      st = readFiles(ConfigFile);
      if (!st) {
        return st;
      }
    }
    marks_ = std::move(saved_marks);
    ConfigFile = std::move(saved_config_file);
    sources_ = std::move(saved_sources);
  }

  auto makeClient = [&]() -> Status {
    if (ssm_client_) {
      return Ok();
    }
    if (factory_) {
      auto client = factory_();
      if (!client) {
        return Err(client.error());
      }
      ssm_client_ = std::move(*client);
    }
    if (!ssm_client_) {
      return Err("failed to create ssm client");
    }
    return Ok();
  };
  if (!ParameterStorePrefix.empty()) {
    auto st = makeClient();
    if (!st) {
      return st;
    }
  }

  // The command line itself: an option counts as set by it when its text changed.
  {
    std::map<std::string, std::string> noted;
    for (const auto& name : marks_) {
      noted[name] = options_.at(name).value->text();
    }
    std::vector<ArgUse> uses;
    auto st = parseCommandLine(args, &uses);
    scrub(uses);
    if (!st) {
      return st;
    }
    for (const auto& name : marks_) {
      auto it = noted.find(name);
      std::string before = it == noted.end() ? std::string() : it->second;
      if (options_.at(name).value->text() != before) {
        sources_[name] = std::string(source);
      }
    }
  }

  if (version_) {
    printAndExit(fmt::format("{} version {}\n", Name, Version.text()));
  }
  if (build_version_) {
    printAndExit(BuildVersion + "\n");
  }

  // An environment value that does not parse is ignored: the option keeps its default.
  (void)mergeTable(kSourceEnviron, environTable());

  if (auto st = readFiles(ConfigFile); !st) {
    return st;
  }

  if (!ParameterStorePrefix.empty()) {
    auto st = makeClient();
    if (!st) {
      return st;
    }
    auto table = readParameterStore(*ssm_client_, ParameterStorePrefix);
    if (!table) {
      return Err(table.error());
    }
    // A stored parameter that does not parse is ignored, as a bad environment value is.
    (void)mergeTable(kSourceAwsps, {table->begin(), table->end()});
  }

  if (help_json_) {
    printAndExit(usageJSONText(false, false));
  }
  if (help_) {
    printAndExit(usageText(false));
  }
  return Ok();
}

void Config::SetMultipleWithSource(std::string_view source,
                                   const std::map<std::string, std::string>& values) {
  std::vector<std::pair<std::string, std::string>> plain;
  for (const auto& [name, option] : options_) {
    auto it = values.find(name);
    if (it != values.end()) {
      plain.emplace_back(name, it->second);
    }
  }
  (void)mergeTable(source, plain);  // a value that does not parse leaves the option as it was
}

CurrentOptions Config::CurrentConfig() const {
  CurrentOptions out;
  for (const auto& [name, o] : options_) {
    CurrentOption c;
    c.Sensitive = sensitive_.count(name) != 0;
    if (!c.Sensitive) {
      c.Value = shownText(o, o.value->text());
    }
    auto src = sources_.find(name);
    if (src != sources_.end()) {
      c.Source = src->second;
    }
    out.emplace(name, std::move(c));
  }
  return out;
}

std::string Config::usageText(bool showHidden) {
  Init();
  std::string out = fmt::format("{} is {}\n\n", Name, Synopsis);
  for (const auto& [name, o] : options_) {
    if (!showHidden && hidden_.count(name) != 0) {
      continue;
    }
    std::string head = "  -" + name + "=" + text::Quote(shownText(o, o.default_text));
    if (head.size() <= kHeadWidth) {
      appendPadded(out, head, kHeadWidth);
    } else {
      out += head;
      out += '\n';
      out.append(kHeadWidth, ' ');
    }
    out += ' ';
    out += o.help;
    out += '\n';
  }
  out += "\n  Flag                         Current value\n";
  out.append(44, '-');
  out += '\n';
  for (const auto& [name, o] : options_) {
    if (!showHidden && hidden_.count(name) != 0) {
      continue;
    }
    out += "  -";
    appendPadded(out, name, kNameWidth);
    out += ' ';
    out += text::Quote(sensitive_.count(name) != 0 ? std::string("<sensitive>")
                                                   : shownText(o, o.value->text()));
    out += '\n';
  }
  return out;
}

std::string Config::usageJSONText(bool showHidden, bool indent) {
  Init();
  nlohmann::ordered_json doc;
  doc["name"] = Name;
  doc["version"] = Version.text();
  if (!Synopsis.empty()) {
    doc["synopsis"] = Synopsis;
  }
  doc["buildVersion"] = BuildVersion;
  auto options = nlohmann::ordered_json::array();
  for (const auto& [name, o] : options_) {
    bool hidden = hidden_.count(name) != 0;
    if (!showHidden && hidden) {
      continue;
    }
    nlohmann::ordered_json item;
    item["name"] = name;
    item["description"] = o.help;
    item["default"] = shownText(o, o.default_text);
    if (showHidden) {
      item["scope"] = hidden ? "hidden" : "public";
    }
    options.push_back(std::move(item));
  }
  doc["options"] = std::move(options);
  return doc.dump(indent ? 2 : -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) +
         "\n";
}

void Config::Usage(bool showHidden) { writeAll(STDOUT_FILENO, usageText(showHidden)); }

void Config::UsageJSON(bool showHidden, bool indent) {
  writeAll(STDOUT_FILENO, usageJSONText(showHidden, indent));
}

Result<std::string> Config::MarshalJSON() {
  std::string text = usageJSONText(true, false);
  text.pop_back();
  return text;
}

void Config::printAndExit(std::string_view text) {
  writeAll(STDOUT_FILENO, text);
  exitNow(0);
}

}  // namespace bm::config
