// The encoder of pprof's profile format (profile.proto, gzip-compressed), shared by every
// profile of this profiler. Stacks are return addresses as backtrace() gives them, innermost
// first; the encoder names their functions from the dynamic symbol table (the agent links with
// -rdynamic) so that readers need not have the binary. Allocates; O(samples x depth).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace bm::rtprof {

struct ValueType {
  std::string type;
  std::string unit;
};

struct ProfileSample {
  std::vector<uintptr_t> stack;  // innermost first
  std::vector<int64_t> values;   // one per sample type
  std::vector<std::pair<std::string, std::string>> labels;
};

struct ProfileData {
  std::vector<ValueType> sample_types;
  ValueType period_type;
  int64_t period = 1;
  int64_t time_nanos = 0;
  std::vector<ProfileSample> samples;
};

// The uncompressed profile.proto message.
std::string encodeProfileProto(const ProfileData& p);
// The same, gzip-compressed, as pprof files are.
std::string encodeProfile(const ProfileData& p);

}  // namespace bm::rtprof
