// The program the parameter-store tests run as a child: the test option set parsed from the real
// command line, with the network client's factory installed on the process environment. On
// success it prints every option ("name=value [source]"). Knobs for the rig, read from the
// environment: SSM_CHILD_CLOCK_OFFSET (seconds added to the signing clock), SSM_CHILD_SLEEPS (a
// file that records each wait between attempts, in nanoseconds, instead of sleeping) and
// SSM_CHILD_DEBUG (log at debug level).
#include <cstdlib>
#include <fstream>
#include <iostream>

#include "config/config.h"
#include "config/config_test_options.h"
#include "config/ssm/ssm.h"
#include "log/log.h"

namespace {

class OffsetClock final : public bm::Clock {
 public:
  explicit OffsetClock(bm::Duration offset) : offset_(offset) {}
  bm::Time now() const override { return bm::systemClock().now().add(offset_); }
  bm::SteadyTime steadyNow() const override { return bm::systemClock().steadyNow(); }

 private:
  bm::Duration offset_;
};

}  // namespace

int main() {
  if (std::getenv("SSM_CHILD_DEBUG") != nullptr) {
    bm::log::SetLevel(bm::log::DEBUG);
  }
  bm::config::testkit::TestOptions opts;
  auto& cfg = bm::config::Global();
  opts.registerOn(cfg);
  cfg.ConfigFile = "";

  bm::config::ssm::Options o;
  o.env = bm::xnet::processEnviron();
  static OffsetClock clock(0 * bm::kSecond);
  if (const char* off = std::getenv("SSM_CHILD_CLOCK_OFFSET")) {
    static OffsetClock skewed(std::atoll(off) * bm::kSecond);
    o.clock = &skewed;
  } else {
    o.clock = &clock;
  }
  if (const char* sleeps = std::getenv("SSM_CHILD_SLEEPS")) {
    std::string path = sleeps;
    o.sleep = [path](bm::Duration d) { std::ofstream(path, std::ios::app) << d.count() << "\n"; };
  }
  cfg.setParameterStoreFactory(bm::config::ssm::factory(std::move(o)));
  if (auto st = cfg.Parse(); !st) {
    bm::log::Fatalf("{}", st.error());
  }
  for (const auto& [name, c] : cfg.CurrentConfig()) {
    std::cout << name << "=" << c.Value.value_or("<none>") << " [" << c.Source << "]\n";
  }
  return 0;
}
