#include "core/gob/wire.h"

#include <fmt/format.h>

#include <algorithm>

namespace bm::gob {

void Buffer::grow(size_t n) {
  size_t want = std::max(len_ + n, std::max<size_t>(256, buf_.size() * 2));
  buf_.resize(want);
}

bool Reader::readLongUint(uint8_t b, uint64_t& out) {
  size_t n = static_cast<size_t>(-static_cast<int>(static_cast<int8_t>(b)));
  if (n > 8) {
    return fail("gob: encoded unsigned integer out of range");
  }
  if (n > left()) {
    return fail(fmt::format("gob: invalid uint data length {}: exceeds input size {}", n, left()));
  }
  uint64_t x = 0;
  for (size_t i = 0; i < n; ++i) {
    x = x << 8 | p_[i];
  }
  p_ += n;
  out = x;
  return true;
}

bool Reader::readBytes(std::string_view& out, std::string_view what) {
  uint64_t n = 0;
  if (!readUint(n)) {
    return false;
  }
  if (n > left()) {
    return fail(fmt::format("gob: bad {} slice length: {}", what, n));
  }
  out = std::string_view(reinterpret_cast<const char*>(p_), n);
  p_ += n;
  return true;
}

void putMessage(Buffer& out, std::span<const uint8_t> body) {
  out.putUint(body.size());
  out.append(body.data(), body.size());
}

namespace {

// Writes the fields of a struct value in order: each present field as the distance from the last
// one written, then its value; a 0 ends the struct.
class StructOut {
 public:
  explicit StructOut(Buffer& out) : out_(out) {}
  Buffer& field(int n) {
    out_.putUint(static_cast<uint64_t>(n - last_));
    last_ = n;
    return out_;
  }
  void end() { out_.putByte(0); }

 private:
  Buffer& out_;
  int last_ = -1;
};

// The common part {Name, Id} of every kind, as field 0 of the kind's struct.
void putCommon(StructOut& kind, const WireType& t) {
  Buffer& out = kind.field(0);
  StructOut common(out);
  if (!t.name.empty()) {
    common.field(0).putBytes(t.name);
  }
  if (t.id != 0) {
    common.field(1).putInt(t.id);
  }
  common.end();
}

// Steps through the fields of a struct value as Go's decoder does: the struct ends at a 0 or at the
// end of the message; a field number past the struct's last field is an error.
class StructIn {
 public:
  StructIn(Reader& in, int fields) : in_(in), fields_(fields) {}
  // Answers the next field's number, -1 at the end of the struct, -2 on an error.
  int next() {
    if (in_.empty()) {
      return -1;
    }
    uint64_t delta = 0;
    if (!in_.readUint(delta)) {
      return -2;
    }
    if (delta == 0) {
      return -1;
    }
    if (delta > static_cast<uint64_t>(fields_ - 1 - last_)) {
      in_.fail("gob: bad data: field numbers out of bounds");
      return -2;
    }
    last_ += static_cast<int>(delta);
    return last_;
  }

 private:
  Reader& in_;
  int fields_;
  int last_ = -1;
};

bool readTypeId(Reader& in, int32_t& out, std::string_view name) {
  int64_t v = 0;
  if (!in.readInt(v)) {
    return false;
  }
  if (v < INT32_MIN || v > INT32_MAX) {
    return in.fail(fmt::format("value for \"{}\" out of range", name));
  }
  out = static_cast<int32_t>(v);
  return true;
}

// {Name, Id}: the common part of every kind, and one field of a struct.
bool readNameAndId(Reader& in, std::string& name, int32_t& id) {
  StructIn s(in, 2);
  for (int f = s.next(); f != -1; f = s.next()) {
    if (f == -2) {
      return false;
    }
    if (f == 0) {
      std::string_view text;
      if (!in.readBytes(text, "string")) {
        return false;
      }
      name.assign(text);
    } else if (!readTypeId(in, id, "Id")) {
      return false;
    }
  }
  return true;
}

// One kind's struct: the common part, then the fields the kind adds.
bool readKind(Reader& in, WireType& t) {
  int fields = 1;
  switch (t.kind) {
    case WireKind::kArray:
    case WireKind::kMap:
      fields = 3;
      break;
    case WireKind::kSlice:
    case WireKind::kStruct:
      fields = 2;
      break;
    default:
      break;
  }
  StructIn s(in, fields);
  for (int f = s.next(); f != -1; f = s.next()) {
    if (f == -2) {
      return false;
    }
    if (f == 0) {
      if (!readNameAndId(in, t.name, t.id)) {
        return false;
      }
      continue;
    }
    switch (t.kind) {
      case WireKind::kArray:
        if (f == 1 ? !readTypeId(in, t.elem, "Elem") : !in.readInt(t.len)) {
          return false;
        }
        break;
      case WireKind::kSlice:
        if (!readTypeId(in, t.elem, "Elem")) {
          return false;
        }
        break;
      case WireKind::kMap:
        if (!readTypeId(in, f == 1 ? t.key : t.elem, f == 1 ? "Key" : "Elem")) {
          return false;
        }
        break;
      case WireKind::kStruct: {
        uint64_t n = 0;
        if (!in.readUint(n)) {
          return false;
        }
        // Every field takes at least one byte.
        if (n > in.left()) {
          return in.fail(fmt::format(
              "gob: decoding array or slice: length exceeds input size ({} elements)", n));
        }
        t.fields.clear();
        t.fields.resize(n);
        for (WireField& field : t.fields) {
          if (!readNameAndId(in, field.name, field.id)) {
            return false;
          }
        }
        break;
      }
      default:
        break;
    }
  }
  return true;
}

}  // namespace

void putWireType(Buffer& out, const WireType& t) {
  StructOut wire(out);
  int which = static_cast<int>(t.kind) - 1;
  if (which >= 0) {
    StructOut kind(wire.field(which));
    putCommon(kind, t);
    switch (t.kind) {
      case WireKind::kArray:
        if (t.elem != 0) {
          kind.field(1).putInt(t.elem);
        }
        if (t.len != 0) {
          kind.field(2).putInt(t.len);
        }
        break;
      case WireKind::kSlice:
        if (t.elem != 0) {
          kind.field(1).putInt(t.elem);
        }
        break;
      case WireKind::kStruct:
        if (!t.fields.empty()) {
          Buffer& b = kind.field(1);
          b.putUint(t.fields.size());
          for (const WireField& f : t.fields) {
            StructOut field(b);
            if (!f.name.empty()) {
              field.field(0).putBytes(f.name);
            }
            if (f.id != 0) {
              field.field(1).putInt(f.id);
            }
            field.end();
          }
        }
        break;
      case WireKind::kMap:
        if (t.key != 0) {
          kind.field(1).putInt(t.key);
        }
        if (t.elem != 0) {
          kind.field(2).putInt(t.elem);
        }
        break;
      default:
        break;
    }
    kind.end();
  }
  wire.end();
}

bool readWireType(Reader& in, WireType& out) {
  out = WireType{};
  StructIn s(in, 7);
  for (int f = s.next(); f != -1; f = s.next()) {
    if (f == -2) {
      return false;
    }
    // Go keeps every kind that is set; a definition with more than one is nonsense, and the last
    // one read wins here.
    WireType t;
    t.kind = static_cast<WireKind>(f + 1);
    if (!readKind(in, t)) {
      return false;
    }
    out = std::move(t);
  }
  return true;
}

}  // namespace bm::gob
