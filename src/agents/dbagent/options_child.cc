// The program the option tests run as a child: the query pipeline's options on the global option
// set, merged from the real command line, environment and CHILD_CONFIG_FILE, then a debug line
// and the merged lists on standard output.
#include <cstdlib>
#include <iostream>

#include "agents/dbagent/options.h"
#include "config/config.h"
#include "log/log.h"

int main() {
  auto& cfg = bm::config::Global();
  cfg.Name = "du-derur-uvadu";
  cfg.Version = bm::config::Version("1.8.429");
  cfg.EnvPrefix = "BM";
  const char* files = std::getenv("CHILD_CONFIG_FILE");
  cfg.ConfigFile = files != nullptr ? files : "";
  cfg.Init();
  bm::dbagent::ConfigInit(cfg);
  bm::log::Debugf("debug line after the options");
  const auto& o = bm::dbagent::Opts();
  std::cout << "tag-denylist=" << o.tag_denylist.text() << "\n";
  std::cout << "host-id=" << o.host_id << "\n";
  return 0;
}
