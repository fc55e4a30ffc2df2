#include "core/gob/gob.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "core/text/quote.h"

namespace bm::gob {

namespace {

constexpr std::string_view kBadType = "gob: unknown type id or corrupted data";
constexpr std::string_view kFieldRange = "gob: bad data: field numbers out of bounds";
constexpr std::string_view kTooDeep = "gob: value nested too deeply";
constexpr size_t kInputChunk = 8192;
// A stream may define this many types; a real peer defines a handful.
constexpr size_t kMaxTypes = 4096;

bool isBuiltin(int32_t id) { return id >= kBoolId && id <= kInterfaceId; }

bool isMarshaler(WireKind k) {
  return k == WireKind::kGobEncoder || k == WireKind::kBinaryMarshaler ||
         k == WireKind::kTextMarshaler;
}

bool isExported(std::string_view name) { return !name.empty() && name[0] >= 'A' && name[0] <= 'Z'; }

std::string elementsError(uint64_t n) {
  return fmt::format("gob: decoding array or slice: length exceeds input size ({} elements)", n);
}

void putUintAt(uint8_t* p, uint64_t v, size_t size) {
  if (size == 1) {
    p[0] = static_cast<uint8_t>(v);
    return;
  }
  p[0] = static_cast<uint8_t>(256 - (size - 1));
  for (size_t i = size - 1; i > 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

}  // namespace

Result<size_t> SpanSource::read(uint8_t* buf, size_t n) {
  n = std::min(n, bytes_.size());
  if (n != 0) {
    std::memcpy(buf, bytes_.data(), n);
  }
  bytes_ = bytes_.subspan(n);
  return n;
}

// ---- Encoder ----

std::span<const uint8_t> Encoder::encode(const void* record) {
  buf_.clear();
  if (!defined_) {
    buf_.append(definitions_.data(), definitions_.size());
    defined_ = true;
  }
  // Room for the length in front of the body, which is known only at its end.
  size_t head = buf_.size();
  buf_.extend(9);
  size_t body = buf_.size();
  buf_.putInt(id_);
  putStruct(spec_, record);
  size_t n = buf_.size() - body;
  size_t len_size = uintSize(n);
  uint8_t* base = buf_.mutableData();
  if (head == 0) {
    putUintAt(base + body - len_size, n, len_size);
    return {base + body - len_size, len_size + n};
  }
  std::memmove(base + head + len_size, base + body, n);
  putUintAt(base + head, n, len_size);
  buf_.truncate(head + len_size + n);
  return buf_.view();
}

void Encoder::putStruct(const RecordSpec& spec, const void* record) {
  void* rec = const_cast<void*>(record);  // the accessors only read here
  int last = -1;
  auto delta = [&](int i) {
    buf_.putUint(static_cast<uint64_t>(i - last));
    last = i;
  };
  const int n = static_cast<int>(spec.fields.size());
  for (int i = 0; i < n; ++i) {
    const FieldSpec& f = spec.fields[i];
    const void* p = f.at(rec);
    switch (f.local) {
      case Local::kBool:
        if (*static_cast<const bool*>(p)) {
          delta(i);
          buf_.putByte(1);
        }
        break;
      case Local::kInt64:
        if (int64_t v = *static_cast<const int64_t*>(p); v != 0) {
          delta(i);
          buf_.putInt(v);
        }
        break;
      case Local::kUint8:
      case Local::kUint32:
      case Local::kUint64: {
        uint64_t v = f.local == Local::kUint8    ? *static_cast<const uint8_t*>(p)
                     : f.local == Local::kUint32 ? *static_cast<const uint32_t*>(p)
                                                 : *static_cast<const uint64_t*>(p);
        if (v != 0) {
          delta(i);
          buf_.putUint(v);
        }
        break;
      }
      case Local::kFloat64:
        // Go leaves out what compares equal to 0, so -0 too; NaN is written.
        if (double v = *static_cast<const double*>(p); v != 0) {
          delta(i);
          buf_.putFloat(v);
        }
        break;
      case Local::kString:
      case Local::kBytes:
        if (const auto& s = *static_cast<const std::string*>(p); !s.empty()) {
          delta(i);
          buf_.putBytes(s);
        }
        break;
      case Local::kInterfaceText:
        if (const auto& v = *static_cast<const std::optional<std::string>*>(p); v) {
          // The concrete type's name, its id, and the value as a counted singleton.
          delta(i);
          buf_.putBytes("string");
          buf_.putInt(kStringId);
          buf_.putUint(1 + uintSize(v->size()) + v->size());
          buf_.putByte(0);
          buf_.putBytes(*v);
        }
        break;
      case Local::kOptionalRecord:
        if (f.count(p) != 0) {
          delta(i);
          putStruct(*f.sub, f.item(p, 0));
        }
        break;
      case Local::kRecordList:
        if (size_t count = f.count(p); count != 0) {
          delta(i);
          buf_.putUint(count);
          for (size_t k = 0; k < count; ++k) {
            putStruct(*f.sub, f.item(p, k));
          }
        }
        break;
      case Local::kTextBytesMap:
        if (const auto& m = *static_cast<const std::map<std::string, std::string>*>(p);
            !m.empty()) {
          delta(i);
          buf_.putUint(m.size());
          for (const auto& [k, v] : m) {
            buf_.putBytes(k);
            buf_.putBytes(v);
          }
        }
        break;
    }
  }
  buf_.putByte(0);
}

// ---- Decoder: messages ----

bool Decoder::fillInput(size_t want, std::string_view& error) {
  if (input_.empty()) {
    input_.resize(kInputChunk);
  }
  while (input_len_ - input_pos_ < want) {
    if (source_ended_) {
      return false;
    }
    if (input_pos_ != 0) {
      std::memmove(input_.data(), input_.data() + input_pos_, input_len_ - input_pos_);
      input_len_ -= input_pos_;
      input_pos_ = 0;
    }
    Result<size_t> n = source_.read(input_.data() + input_len_, input_.size() - input_len_);
    if (!n) {
      source_error_ = n.error().text();
      error = source_error_;
      source_ended_ = true;
      return false;
    }
    if (*n == 0) {
      source_ended_ = true;
      return false;
    }
    input_len_ += *n;
  }
  return true;
}

Status Decoder::readMessage() {
  std::string_view error;
  if (!fillInput(1, error)) {
    return Err(std::string(error.empty() ? "EOF" : error));
  }
  uint64_t count = input_[input_pos_++];
  if (count >= 128) {
    size_t n = static_cast<size_t>(-static_cast<int>(static_cast<int8_t>(count)));
    if (n > 8) {
      return Err("gob: encoded unsigned integer out of range");
    }
    if (!fillInput(n, error)) {
      return Err(std::string(error.empty() ? "unexpected EOF" : error));
    }
    count = 0;
    for (size_t i = 0; i < n; ++i) {
      count = count << 8 | input_[input_pos_++];
    }
  }
  if (count > kMaxMessage) {
    return Err("invalid message length");
  }
  // The buffer grows with the bytes that arrive, not with the length the peer claims.
  size_t got = std::min<size_t>(count, input_len_ - input_pos_);
  message_.resize(got);
  if (got != 0) {
    std::memcpy(message_.data(), input_.data() + input_pos_, got);
    input_pos_ += got;
  }
  while (got < count) {
    if (source_ended_) {
      return Err(source_error_.empty() ? std::string("unexpected EOF") : source_error_);
    }
    message_.resize(std::min<size_t>(count, got + 65536));
    Result<size_t> n = source_.read(message_.data() + got, message_.size() - got);
    if (!n) {
      source_error_ = n.error().text();
      source_ended_ = true;
      continue;
    }
    if (*n == 0) {
      source_ended_ = true;
      continue;
    }
    got += *n;
  }
  return Ok();
}

const WireType* Decoder::wireType(int32_t id) const {
  auto it = types_.find(id);
  return it == types_.end() ? nullptr : &it->second;
}

bool Decoder::receiveType(Reader& in, int64_t id) {
  if (id < kFirstUserId || id > INT32_MAX || types_.count(static_cast<int32_t>(id)) != 0) {
    return in.fail("gob: duplicate type received");
  }
  if (types_.size() >= kMaxTypes) {
    return in.fail("gob: too many types received");
  }
  WireType t;
  if (!readWireType(in, t)) {
    return false;
  }
  types_.emplace(static_cast<int32_t>(id), std::move(t));
  return true;
}

// ---- Decoder: values ----

Status Decoder::decode(void* record) {
  spec_.reset(record);
  bool first = true;
  Reader in;
  int32_t id = 0;
  for (;;) {
    if (in.empty()) {
      Status st = readMessage();
      if (!st) {
        if (!first && st.error().text() == "EOF") {
          return Err("unexpected EOF");
        }
        return st;
      }
      in = Reader(message_);
      if (in.empty()) {
        continue;
      }
    }
    int64_t v = 0;
    if (!in.readInt(v)) {
      return Err(in.error());
    }
    id = static_cast<int32_t>(v);  // type ids are 32 bits wide, as Go truncates them
    if (id >= 0) {
      break;
    }
    if (!receiveType(in, -static_cast<int64_t>(id))) {
      return Err(in.error());
    }
    if (!in.empty()) {
      return Err("extra data in buffer");
    }
    first = false;
  }

  const Plan* plan = nullptr;
  if (id == last_id_ && last_plan_ != nullptr) {
    plan = last_plan_;
  } else {
    const WireType* wt = wireType(id);
    if (isBuiltin(id) || (wt != nullptr && wt->kind != WireKind::kStruct)) {
      return Err(fmt::format("gob: type mismatch in decoder: want struct type {}; got non-struct",
                             spec_.go_type));
    }
    if (wt == nullptr) {
      return Err(std::string(kBadType));
    }
    Result<const Plan*> compiled = compile(spec_, id, 0);
    if (!compiled) {
      return Err(compiled.error());
    }
    plan = *compiled;
    if (plan->matched == 0 && !spec_.fields.empty() && !wt->fields.empty()) {
      return Err(fmt::format("gob: type mismatch: no fields matched compiling decoder for {}",
                             spec_.name));
    }
    last_id_ = id;
    last_plan_ = plan;
  }
  if (!decodeStruct(in, spec_, *plan, record, 0)) {
    return Err(in.error());
  }
  // Bytes after the struct's end are dropped with the message, as Go does.
  return Ok();
}

Result<const Decoder::Plan*> Decoder::compile(const RecordSpec& spec, int32_t wire_id, int depth) {
  auto key = std::make_pair(&spec, wire_id);
  if (auto it = plans_.find(key); it != plans_.end()) {
    return &it->second;
  }
  if (depth > kMaxDepth) {
    return Err(std::string(kTooDeep));
  }
  const WireType* wt = wireType(wire_id);
  if (wt == nullptr && !isBuiltin(wire_id)) {
    return Err(std::string(kBadType));
  }
  if (wt == nullptr || wt->kind != WireKind::kStruct) {
    return Err(fmt::format("gob: type mismatch in decoder: want struct type {}; got non-struct",
                           spec.go_type));
  }
  Plan plan;
  plan.steps.resize(wt->fields.size());
  for (size_t i = 0; i < wt->fields.size(); ++i) {
    const WireField& wf = wt->fields[i];
    Step& step = plan.steps[i];
    step.wire_id = wf.id;
    if (wf.name.empty()) {
      return Err(fmt::format("gob: empty name for remote field of type {}", wt->name));
    }
    auto local = std::find_if(spec.fields.begin(), spec.fields.end(),
                              [&](const FieldSpec& f) { return f.name == wf.name; });
    if (local == spec.fields.end() || !isExported(wf.name)) {
      std::vector<int32_t> seen;
      if (Status st = checkDefined(wf.id, depth + 1, seen); !st) {
        return Err(st.error());
      }
      continue;
    }
    if (!compatible(*local, wf.id)) {
      return Err(fmt::format("gob: wrong type ({}) for received field {}.{}", local->go_type,
                             wt->name, wf.name));
    }
    step.local = static_cast<int>(local - spec.fields.begin());
    if (local->local == Local::kOptionalRecord || local->local == Local::kRecordList) {
      int32_t sub_id = wf.id;
      if (local->local == Local::kRecordList) {
        sub_id = wireType(wf.id)->elem;  // compatible() checked that it is a slice
      }
      Result<const Plan*> nested = compile(*local->sub, sub_id, depth + 1);
      if (!nested) {
        return Err(nested.error());
      }
      step.nested = *nested;
    }
    ++plan.matched;
  }
  // Looking the type up again: compiling nested records may have added plans (which never moves
  // the type table).
  auto [it, inserted] = plans_.emplace(key, std::move(plan));
  (void)inserted;  // a nested compile never adds this same key: our records are not recursive
  return &it->second;
}

bool Decoder::compatible(const FieldSpec& field, int32_t wire_id) {
  const WireType* wt = wireType(wire_id);
  switch (field.local) {
    case Local::kBool:
      return wire_id == kBoolId;
    case Local::kInt64:
      return wire_id == kIntId;
    case Local::kUint8:
    case Local::kUint32:
    case Local::kUint64:
      return wire_id == kUintId;
    case Local::kFloat64:
      return wire_id == kFloatId;
    case Local::kString:
      return wire_id == kStringId;
    case Local::kBytes:
      return wire_id == kBytesId;
    case Local::kInterfaceText:
      return wire_id == kInterfaceId;
    case Local::kOptionalRecord:
      // Any struct-shaped wire type may fill a struct; compiling it tells the rest.
      return wt == nullptr || !isMarshaler(wt->kind);
    case Local::kRecordList: {
      if (wt == nullptr || wt->kind != WireKind::kSlice) {
        return false;
      }
      const WireType* elem = wireType(wt->elem);
      return elem == nullptr || !isMarshaler(elem->kind);
    }
    case Local::kTextBytesMap:
      return wt != nullptr && wt->kind == WireKind::kMap && wt->key == kStringId &&
             wt->elem == kBytesId;
  }
  return false;
}

Status Decoder::checkDefined(int32_t id, int depth, std::vector<int32_t>& seen) {
  if (isBuiltin(id)) {
    return Ok();
  }
  if (depth > kMaxDepth) {
    return Err(std::string(kTooDeep));
  }
  if (std::find(seen.begin(), seen.end(), id) != seen.end()) {
    return Ok();
  }
  const WireType* wt = wireType(id);
  if (wt == nullptr || wt->kind == WireKind::kNone) {
    return Err(std::string(kBadType));
  }
  seen.push_back(id);
  switch (wt->kind) {
    case WireKind::kArray:
    case WireKind::kSlice:
      return checkDefined(wt->elem, depth + 1, seen);
    case WireKind::kMap:
      if (Status st = checkDefined(wt->key, depth + 1, seen); !st) {
        return st;
      }
      return checkDefined(wt->elem, depth + 1, seen);
    case WireKind::kStruct:
      for (const WireField& f : wt->fields) {
        if (Status st = checkDefined(f.id, depth + 1, seen); !st) {
          return st;
        }
      }
      return Ok();
    default:
      return Ok();
  }
}

bool Decoder::decodeStruct(Reader& in, const RecordSpec& spec, const Plan& plan, void* record,
                           int depth) {
  if (depth > kMaxDepth) {
    return in.fail(std::string(kTooDeep));
  }
  uint64_t last = static_cast<uint64_t>(-1);
  const uint64_t fields = plan.steps.size();
  while (!in.empty()) {
    uint64_t delta = 0;
    if (!in.readUint(delta)) {
      return false;
    }
    if (delta == 0) {
      break;
    }
    if (delta > fields - 1 - last) {
      return in.fail(std::string(kFieldRange));
    }
    last += delta;
    const Step& step = plan.steps[last];
    if (step.local < 0) {
      if (!skipValue(in, step.wire_id, depth + 1)) {
        return false;
      }
    } else if (!decodeField(in, spec.fields[step.local], step, record, depth)) {
      return false;
    }
  }
  return true;
}

bool Decoder::decodeField(Reader& in, const FieldSpec& f, const Step& step, void* record,
                          int depth) {
  void* p = f.at(record);
  uint64_t u = 0;
  switch (f.local) {
    case Local::kBool:
      if (!in.readUint(u)) {
        return false;
      }
      *static_cast<bool*>(p) = u != 0;
      return true;
    case Local::kInt64:
      return in.readInt(*static_cast<int64_t*>(p));
    case Local::kUint8:
    case Local::kUint32:
      if (!in.readUint(u)) {
        return false;
      }
      if (u > (f.local == Local::kUint8 ? 0xffu : 0xffffffffu)) {
        return in.fail(fmt::format("value for \"{}\" out of range", f.name));
      }
      if (f.local == Local::kUint8) {
        *static_cast<uint8_t*>(p) = static_cast<uint8_t>(u);
      } else {
        *static_cast<uint32_t*>(p) = static_cast<uint32_t>(u);
      }
      return true;
    case Local::kUint64:
      return in.readUint(*static_cast<uint64_t*>(p));
    case Local::kFloat64:
      if (!in.readUint(u)) {
        return false;
      }
      *static_cast<double*>(p) = floatFromBits(u);
      return true;
    case Local::kString:
    case Local::kBytes: {
      std::string_view s;
      if (!in.readBytes(s, f.go_type)) {
        return false;
      }
      static_cast<std::string*>(p)->assign(s);
      return true;
    }
    case Local::kInterfaceText:
      return decodeInterface(in, *static_cast<std::optional<std::string>*>(p), depth);
    case Local::kOptionalRecord:
      return decodeStruct(in, *f.sub, *step.nested, f.add(p), depth + 1);
    case Local::kRecordList: {
      if (!in.readUint(u)) {
        return false;
      }
      if (u > in.left()) {
        return in.fail(elementsError(u));
      }
      for (uint64_t i = 0; i < u; ++i) {
        if (in.empty()) {
          return in.fail(elementsError(u));
        }
        if (!decodeStruct(in, *f.sub, *step.nested, f.add(p), depth + 1)) {
          return false;
        }
      }
      return true;
    }
    case Local::kTextBytesMap: {
      if (!in.readUint(u)) {
        return false;
      }
      if (u > in.left()) {
        return in.fail(elementsError(u));
      }
      auto& m = *static_cast<std::map<std::string, std::string>*>(p);
      for (uint64_t i = 0; i < u; ++i) {
        std::string_view k;
        std::string_view v;
        if (!in.readBytes(k, "string") || !in.readBytes(v, "[]uint8")) {
          return false;
        }
        m.insert_or_assign(std::string(k), std::string(v));
      }
      return true;
    }
  }
  return in.fail(std::string(kBadType));
}

Result<int32_t> Decoder::inlineTypeSequence(Reader& in) {
  // Definitions an interface value carries inline, each followed by a count that is not needed
  // here, until the concrete type's id.
  for (;;) {
    int64_t v = 0;
    if (!in.readInt(v)) {
      return Err(in.error());
    }
    auto id = static_cast<int32_t>(v);
    if (id >= 0) {
      return id;
    }
    if (!receiveType(in, -static_cast<int64_t>(id))) {
      return Err(in.error());
    }
    uint64_t count = 0;
    if (!in.empty() && !in.readUint(count)) {
      return Err(in.error());
    }
  }
}

bool Decoder::decodeInterface(Reader& in, std::optional<std::string>& out, int /*depth*/) {
  std::string_view name;
  if (!in.readBytes(name, "interface name")) {
    return false;
  }
  if (name.empty()) {
    out.reset();
    return true;
  }
  if (name != "string") {
    // The only concrete type this side knows.
    return in.fail("gob: name not registered for interface: " + text::Quote(name));
  }
  Result<int32_t> id = inlineTypeSequence(in);
  if (!id) {
    return false;
  }
  uint64_t count = 0;
  if (!in.readUint(count)) {
    return false;
  }
  if (*id != kStringId) {
    return in.fail(fmt::format("gob: wrong type received for local value string: {}", *id));
  }
  uint64_t singleton = 0;
  if (!in.readUint(singleton)) {
    return false;
  }
  if (singleton != 0) {
    return in.fail("gob: decode: corrupted data: non-zero delta for singleton");
  }
  std::string_view s;
  if (!in.readBytes(s, "string")) {
    return false;
  }
  out.emplace(s);
  return true;
}

bool Decoder::skipInterface(Reader& in, int /*depth*/) {
  std::string_view name;
  if (!in.readBytes(name, "interface name")) {
    return false;
  }
  if (name.empty()) {
    return true;  // a nil interface value
  }
  if (Result<int32_t> id = inlineTypeSequence(in); !id) {
    return false;
  }
  std::string_view value;
  return in.readBytes(value, "interface value");
}

bool Decoder::skipValue(Reader& in, int32_t id, int depth) {
  if (depth > kMaxDepth) {
    return in.fail(std::string(kTooDeep));
  }
  uint64_t u = 0;
  std::string_view s;
  switch (id) {
    case kBoolId:
    case kIntId:
    case kUintId:
    case kFloatId:
      return in.readUint(u);
    case kBytesId:
    case kStringId:
      return in.readBytes(s, "[]uint8");
    case kComplexId:
      return in.readUint(u) && in.readUint(u);
    case kInterfaceId:
      return skipInterface(in, depth);
    default:
      break;
  }
  const WireType* wt = wireType(id);
  if (wt == nullptr) {
    return in.fail(std::string(kBadType));
  }
  switch (wt->kind) {
    case WireKind::kArray:
    case WireKind::kSlice:
    case WireKind::kMap: {
      if (!in.readUint(u)) {
        return false;
      }
      if (wt->kind == WireKind::kArray && u != static_cast<uint64_t>(wt->len)) {
        return in.fail("gob: length mismatch in ignoreArray");
      }
      if (u > in.left()) {
        return in.fail(elementsError(u));
      }
      for (uint64_t i = 0; i < u; ++i) {
        if (in.empty()) {
          return in.fail(elementsError(u));
        }
        if (wt->kind == WireKind::kMap && !skipValue(in, wt->key, depth + 1)) {
          return false;
        }
        if (!skipValue(in, wt->elem, depth + 1)) {
          return false;
        }
      }
      return true;
    }
    case WireKind::kStruct: {
      uint64_t last = static_cast<uint64_t>(-1);
      const uint64_t fields = wt->fields.size();
      while (!in.empty()) {
        uint64_t delta = 0;
        if (!in.readUint(delta)) {
          return false;
        }
        if (delta == 0) {
          break;
        }
        if (delta > fields - 1 - last) {
          return in.fail(std::string(kFieldRange));
        }
        last += delta;
        // The type table is never changed while a value is skipped, except by the inline
        // definitions of interface values, which never move existing entries.
        if (!skipValue(in, wt->fields[last].id, depth + 1)) {
          return false;
        }
      }
      return true;
    }
    case WireKind::kGobEncoder:
    case WireKind::kBinaryMarshaler:
    case WireKind::kTextMarshaler:
      return in.readBytes(s, "[]uint8");
    case WireKind::kNone:
      break;
  }
  return in.fail(std::string(kBadType));
}

}  // namespace bm::gob
