#include "core/rtprof/pprof.h"

#include <cxxabi.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string_view>
#include <unordered_map>

#include "core/gzip/gzip.h"

namespace bm::rtprof {
namespace {

// Field numbers of profile.proto.
enum : uint32_t {
  kProfileSampleType = 1,
  kProfileSample = 2,
  kProfileMapping = 3,
  kProfileLocation = 4,
  kProfileFunction = 5,
  kProfileStringTable = 6,
  kProfileTimeNanos = 9,
  kProfilePeriodType = 11,
  kProfilePeriod = 12,
  kValueTypeType = 1,
  kValueTypeUnit = 2,
  kSampleLocation = 1,
  kSampleValue = 2,
  kSampleLabel = 3,
  kLabelKey = 1,
  kLabelStr = 2,
  kMappingId = 1,
  kMappingStart = 2,
  kMappingLimit = 3,
  kMappingOffset = 4,
  kMappingFilename = 5,
  kMappingHasFunctions = 7,
  kLocationId = 1,
  kLocationMappingId = 2,
  kLocationAddress = 3,
  kLocationLine = 4,
  kLineFunctionId = 1,
  kFunctionId = 1,
  kFunctionName = 2,
  kFunctionSystemName = 3,
};

// One protobuf message being written.
class Message {
 public:
  void varint(uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<char>((v & 0x7f) | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<char>(v));
  }
  void key(uint32_t field, uint32_t wire) { varint((uint64_t{field} << 3) | wire); }
  // A varint field; zero is the default and left out.
  void uint(uint32_t field, uint64_t v) {
    if (v != 0) {
      key(field, 0);
      varint(v);
    }
  }
  void sint(uint32_t field, int64_t v) { uint(field, static_cast<uint64_t>(v)); }
  void boolean(uint32_t field, bool v) { uint(field, v ? 1 : 0); }
  void bytes(uint32_t field, std::string_view b) {
    key(field, 2);
    varint(b.size());
    out_.append(b);
  }
  void message(uint32_t field, const Message& m) { bytes(field, m.out_); }
  template <class T>
  void packed(uint32_t field, const std::vector<T>& vs) {
    if (vs.empty()) {
      return;
    }
    Message m;
    for (T v : vs) {
      m.varint(static_cast<uint64_t>(v));
    }
    bytes(field, m.out_);
  }
  const std::string& str() const { return out_; }

 private:
  std::string out_;
};

class Strings {
 public:
  Strings() { index(""); }
  int64_t index(const std::string& s) {
    auto [it, fresh] = ids_.try_emplace(s, static_cast<int64_t>(list_.size()));
    if (fresh) {
      list_.push_back(s);
    }
    return it->second;
  }
  const std::vector<std::string>& list() const { return list_; }

 private:
  std::unordered_map<std::string, int64_t> ids_;
  std::vector<std::string> list_;
};

struct Mapping {
  uint64_t start = 0;
  uint64_t limit = 0;
  uint64_t offset = 0;
  std::string file;
};

// The executable mappings of the process, from /proc/self/maps.
std::vector<Mapping> executableMappings() {
  std::vector<Mapping> out;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long long start = 0;
    unsigned long long limit = 0;
    unsigned long long offset = 0;
    char perms[8] = {};
    int path_at = 0;
    if (std::sscanf(line.c_str(), "%llx-%llx %7s %llx %*s %*s %n", &start, &limit, perms, &offset,
                    &path_at) < 4 ||
        perms[2] != 'x') {
      continue;
    }
    Mapping m{start, limit, offset, path_at > 0 ? line.substr(static_cast<size_t>(path_at)) : ""};
    out.push_back(std::move(m));
  }
  return out;
}

std::string demangle(const char* name) {
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (d == nullptr) {
    return name;
  }
  std::string out = d;
  std::free(d);  // NOLINT(cppcoreguidelines-no-malloc): the demangler allocates with malloc
  return out;
}

// The function that holds `pc`: its demangled and its mangled name.
std::pair<std::string, std::string> functionAt(uintptr_t pc) {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(pc), &info) != 0 && info.dli_sname != nullptr) {
    return {demangle(info.dli_sname), info.dli_sname};
  }
  char buf[64];
  if (::dladdr(reinterpret_cast<void*>(pc), &info) != 0 && info.dli_fname != nullptr &&
      info.dli_fbase != nullptr) {
    std::string_view file = info.dli_fname;
    file = file.substr(file.rfind('/') + 1);
    std::snprintf(
        buf, sizeof buf, "+0x%llx",
        static_cast<unsigned long long>(pc - reinterpret_cast<uintptr_t>(info.dli_fbase)));
    std::string name = std::string(file) + buf;
    return {name, name};
  }
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(pc));
  return {buf, buf};
}

}  // namespace

std::string encodeProfileProto(const ProfileData& p) {
  Strings strings;
  Message out;
  auto valueType = [&](uint32_t field, const ValueType& v) {
    Message m;
    m.sint(kValueTypeType, strings.index(v.type));
    m.sint(kValueTypeUnit, strings.index(v.unit));
    out.message(field, m);
  };
  for (const ValueType& v : p.sample_types) {
    valueType(kProfileSampleType, v);
  }

  // Locations: one per distinct address. A return address points after its call, so the address
  // looked up and written is one byte before it, inside the call.
  std::map<uintptr_t, uint64_t> location_ids;
  for (const ProfileSample& s : p.samples) {
    Message m;
    std::vector<uint64_t> ids;
    ids.reserve(s.stack.size());
    for (uintptr_t pc : s.stack) {
      auto [it, fresh] = location_ids.try_emplace(pc - 1, location_ids.size() + 1);
      ids.push_back(it->second);
    }
    m.packed(kSampleLocation, ids);
    m.packed(kSampleValue, s.values);
    for (const auto& [k, v] : s.labels) {
      Message l;
      l.sint(kLabelKey, strings.index(k));
      l.sint(kLabelStr, strings.index(v));
      m.message(kSampleLabel, l);
    }
    out.message(kProfileSample, m);
  }

  std::vector<Mapping> mappings = executableMappings();
  for (size_t i = 0; i < mappings.size(); ++i) {
    Message m;
    m.uint(kMappingId, i + 1);
    m.uint(kMappingStart, mappings[i].start);
    m.uint(kMappingLimit, mappings[i].limit);
    m.uint(kMappingOffset, mappings[i].offset);
    m.sint(kMappingFilename, strings.index(mappings[i].file));
    m.boolean(kMappingHasFunctions, true);
    out.message(kProfileMapping, m);
  }

  std::unordered_map<std::string, uint64_t> function_ids;
  Message functions;
  for (const auto& [address, id] : location_ids) {
    Message m;
    m.uint(kLocationId, id);
    for (size_t i = 0; i < mappings.size(); ++i) {
      if (address >= mappings[i].start && address < mappings[i].limit) {
        m.uint(kLocationMappingId, i + 1);
        break;
      }
    }
    m.uint(kLocationAddress, address);
    auto [name, system_name] = functionAt(address);
    auto [fit, fresh] = function_ids.try_emplace(system_name, function_ids.size() + 1);
    if (fresh) {
      Message f;
      f.uint(kFunctionId, fit->second);
      f.sint(kFunctionName, strings.index(name));
      f.sint(kFunctionSystemName, strings.index(system_name));
      functions.message(kProfileFunction, f);
    }
    Message line;
    line.uint(kLineFunctionId, fit->second);
    m.message(kLocationLine, line);
    out.message(kProfileLocation, m);
  }
  // The functions and the string table go last: every string has its index only now.
  std::string bytes = out.str();
  bytes += functions.str();

  Message tail;
  tail.sint(kProfileTimeNanos, p.time_nanos);
  {
    Message m;
    m.sint(kValueTypeType, strings.index(p.period_type.type));
    m.sint(kValueTypeUnit, strings.index(p.period_type.unit));
    tail.message(kProfilePeriodType, m);
  }
  tail.sint(kProfilePeriod, p.period);
  for (const std::string& s : strings.list()) {
    tail.bytes(kProfileStringTable, s);
  }
  bytes += tail.str();
  return bytes;
}

std::string encodeProfile(const ProfileData& p) {
  return gzip::compress(encodeProfileProto(p)).value_or(std::string());
}

}  // namespace bm::rtprof
