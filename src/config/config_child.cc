// The program the option-set tests run as a child: the test option set parsed from the real
// command line and environment, with a parameter store answered from CHILD_SSM ("name=value,...")
// that appends every requested path to the file CHILD_SSM_LOG. CHILD_CONFIG_FILE replaces the
// default file list. On success it prints every option ("name=value [source]"), the token it read
// and its own /proc/self/cmdline with NUL bytes written as '|'.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "config/config.h"
#include "config/config_test_options.h"
#include "log/log.h"

namespace {

class LoggingStore final : public bm::config::ParameterStore {
 public:
  bm::Result<std::optional<bm::config::GetParametersByPathOutput>> GetParametersByPath(
      const bm::config::GetParametersByPathInput& in) override {
    if (const char* log = std::getenv("CHILD_SSM_LOG")) {
      std::ofstream(log, std::ios::app) << in.Path << "\n";
    }
    bm::config::GetParametersByPathOutput out;
    std::string spec = std::getenv("CHILD_SSM") != nullptr ? std::getenv("CHILD_SSM") : "";
    std::stringstream ss(spec);
    std::string item;
    while (std::getline(ss, item, ',')) {
      size_t eq = item.find('=');
      if (eq != std::string::npos) {
        out.Parameters.push_back({in.Path + item.substr(0, eq), item.substr(eq + 1)});
      }
    }
    return out;
  }
};

}  // namespace

int main() {
  bm::config::testkit::TestOptions opts;
  auto& cfg = bm::config::Global();
  opts.registerOn(cfg);
  if (const char* files = std::getenv("CHILD_CONFIG_FILE")) {
    cfg.ConfigFile = files;
  }
  cfg.setParameterStoreFactory([]() -> bm::Result<std::unique_ptr<bm::config::ParameterStore>> {
    return std::make_unique<LoggingStore>();
  });
  if (auto st = cfg.Parse(); !st) {
    bm::log::Fatalf("{}", st.error());
  }
  for (const auto& [name, c] : cfg.CurrentConfig()) {
    std::cout << name << "=" << c.Value.value_or("<none>") << " [" << c.Source << "]\n";
  }
  std::cout << "token:" << opts.api_token << "\n";
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (char& ch : cmdline) {
    if (ch == '\0') {
      ch = '|';
    }
  }
  std::cout << "cmdline:" << cmdline << "\n";
  return 0;
}
