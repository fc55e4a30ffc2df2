// The agent's namespace runner for the device look-ups: the one place this library reaches the
// process's joined network namespace.
#include "agents/proto/pcap/devices/devices.h"
#include "agents/sys/ps/netns.h"

namespace bm::proto::pcap::devices {

void agentNamespace(const std::function<void()>& fn) { sys::ps::RunInNetNamespace(fn); }

}  // namespace bm::proto::pcap::devices
