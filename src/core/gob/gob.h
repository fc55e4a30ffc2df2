// Go's encoding/gob record streams for our records, byte-compatible with Go's own encoder and
// decoder. A record is described once by a RecordSpec: its Go name and, in declared order, each
// field's name, Go type text, local kind, the type id we send for it and an accessor. From that
// one table the encoder writes the record and the decoder binds a stream's fields to it by name,
// with Go's compatibility rules.
//
// An Encoder or a Decoder is one direction of one connection: make a fresh one for each
// connection, since the type definitions are sent (and expected) again on every new stream. Both
// are single-threaded. The decoder treats its input as hostile: every count and length is checked
// against the bytes left in the message before anything is reserved, messages are capped, and
// nesting is bounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/result.h"
#include "core/gob/wire.h"

namespace bm::gob {

// The largest message body the decoder accepts.
inline constexpr size_t kMaxMessage = size_t{1} << 20;
// How deeply values (and type definitions) may nest.
inline constexpr int kMaxDepth = 100;

// The C++ side of a field.
enum class Local : uint8_t {
  kBool,
  kInt64,
  kUint8,
  kUint32,
  kUint64,
  kFloat64,
  kString,          // std::string as text
  kBytes,           // std::string holding bytes
  kInterfaceText,   // std::optional<std::string>: an interface value holding a string
  kOptionalRecord,  // std::optional<Sub>: a pointer to a struct
  kRecordList,      // std::vector<Sub>: a slice of structs
  kTextBytesMap,    // std::map<std::string, std::string>: map[string][]byte
};

struct RecordSpec;

struct FieldSpec {
  std::string_view name;
  std::string_view go_type;  // Go's text of the field's type, for error texts
  Local local;
  int32_t wire_id;            // the type id the encoder sends for the field
  const RecordSpec* sub;      // the nested record of kOptionalRecord and kRecordList
  void* (*at)(void* record);  // the field inside a record
  // For kOptionalRecord and kRecordList: how many nested records there are, the i-th one, and a
  // new one added at the end.
  size_t (*count)(const void* field);
  const void* (*item)(const void* field, size_t i);
  void* (*add)(void* field);
};

struct RecordSpec {
  std::string_view name;     // Go's bare type name: "QuerySample"
  std::string_view go_type;  // with its package: "main.QuerySample"
  std::vector<FieldSpec> fields;
  void (*reset)(void* record);
};

// Where the decoder's bytes come from: a connection, or bytes in memory.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to `n` bytes; answers how many, 0 at the end of the stream, or the error.
  virtual Result<size_t> read(uint8_t* buf, size_t n) = 0;
};

// Bytes in memory as a source.
class SpanSource final : public ByteSource {
 public:
  explicit SpanSource(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  explicit SpanSource(std::string_view bytes)
      : bytes_(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()) {}
  Result<size_t> read(uint8_t* buf, size_t n) override;

 private:
  std::span<const uint8_t> bytes_;
};

// Writes records of one type. The first record also writes the type definitions, each as its
// own message, in the order given.
class Encoder {
 public:
  // `definitions` are the definition messages, already framed; `id` is the record's own type id.
  Encoder(const RecordSpec& spec, std::span<const uint8_t> definitions, int32_t id)
      : spec_(spec), definitions_(definitions), id_(id) {}

  // The messages for one record, in the encoder's buffer: valid until the next call. Does not
  // allocate once the buffer has grown to the size of the largest record.
  std::span<const uint8_t> encode(const void* record);

 private:
  void putStruct(const RecordSpec& spec, const void* record);

  const RecordSpec& spec_;
  std::span<const uint8_t> definitions_;
  int32_t id_;
  bool defined_ = false;
  Buffer buf_;
};

// Reads records of one type from a stream.
class Decoder {
 public:
  Decoder(const RecordSpec& spec, ByteSource& source) : spec_(spec), source_(source) {}

  // Reads the next record into `record` (reset first). Errors carry Go's texts: "EOF" at the end
  // of the stream, "unexpected EOF" when it ends inside a message or before the value that its
  // definitions announced.
  Status decode(void* record);

 private:
  struct Plan;
  // One field of the stream's struct: which of ours it fills (or -1 to skip it) and, for nested
  // records, the plan for the nested struct.
  struct Step {
    int local = -1;
    int32_t wire_id = 0;
    const Plan* nested = nullptr;
  };
  struct Plan {
    std::vector<Step> steps;
    int matched = 0;
  };

  Status readMessage();
  bool fillInput(size_t want, std::string_view& error);
  Result<int32_t> inlineTypeSequence(Reader& in);
  bool receiveType(Reader& in, int64_t id);
  const WireType* wireType(int32_t id) const;
  Result<const Plan*> compile(const RecordSpec& spec, int32_t wire_id, int depth);
  bool compatible(const FieldSpec& field, int32_t wire_id);
  Status checkDefined(int32_t id, int depth, std::vector<int32_t>& seen);
  bool decodeStruct(Reader& in, const RecordSpec& spec, const Plan& plan, void* record, int depth);
  bool decodeField(Reader& in, const FieldSpec& field, const Step& step, void* record, int depth);
  bool decodeInterface(Reader& in, std::optional<std::string>& out, int depth);
  bool skipValue(Reader& in, int32_t id, int depth);
  bool skipInterface(Reader& in, int depth);

  const RecordSpec& spec_;
  ByteSource& source_;
  // Bytes read from the source and not yet used.
  std::vector<uint8_t> input_;
  size_t input_pos_ = 0;
  size_t input_len_ = 0;
  bool source_ended_ = false;
  std::string source_error_;
  std::vector<uint8_t> message_;
  std::unordered_map<int32_t, WireType> types_;
  // Plans by our record and the stream's type id; a std::map, so plans never move.
  std::map<std::pair<const RecordSpec*, int32_t>, Plan> plans_;
  int32_t last_id_ = -1;
  const Plan* last_plan_ = nullptr;
};

// Building the field tables: `field<&R::Member, Local::kX>(...)` checks that the member's type is
// the one the kind expects.
namespace spec_detail {

template <class>
struct MemberOf;
template <class R, class T>
struct MemberOf<T R::*> {
  using Record = R;
  using Type = T;
};

template <Local L>
struct CppType;
template <>
struct CppType<Local::kBool> {
  using Type = bool;
};
template <>
struct CppType<Local::kInt64> {
  using Type = int64_t;
};
template <>
struct CppType<Local::kUint8> {
  using Type = uint8_t;
};
template <>
struct CppType<Local::kUint32> {
  using Type = uint32_t;
};
template <>
struct CppType<Local::kUint64> {
  using Type = uint64_t;
};
template <>
struct CppType<Local::kFloat64> {
  using Type = double;
};
template <>
struct CppType<Local::kString> {
  using Type = std::string;
};
template <>
struct CppType<Local::kBytes> {
  using Type = std::string;
};
template <>
struct CppType<Local::kInterfaceText> {
  using Type = std::optional<std::string>;
};
template <>
struct CppType<Local::kTextBytesMap> {
  using Type = std::map<std::string, std::string>;
};

template <auto M>
void* memberAt(void* record) {
  using R = typename MemberOf<decltype(M)>::Record;
  return &(static_cast<R*>(record)->*M);
}

template <class Sub>
size_t optionalCount(const void* f) {
  return static_cast<const std::optional<Sub>*>(f)->has_value() ? 1 : 0;
}
template <class Sub>
const void* optionalItem(const void* f, size_t /*i*/) {
  return &**static_cast<const std::optional<Sub>*>(f);
}
template <class Sub>
void* optionalAdd(void* f) {
  return &static_cast<std::optional<Sub>*>(f)->emplace();
}
template <class Sub>
size_t listCount(const void* f) {
  return static_cast<const std::vector<Sub>*>(f)->size();
}
template <class Sub>
const void* listItem(const void* f, size_t i) {
  return &(*static_cast<const std::vector<Sub>*>(f))[i];
}
template <class Sub>
void* listAdd(void* f) {
  return &static_cast<std::vector<Sub>*>(f)->emplace_back();
}

}  // namespace spec_detail

template <auto M, Local L>
FieldSpec field(std::string_view name, std::string_view go_type, int32_t wire_id) {
  static_assert(std::is_same_v<typename spec_detail::MemberOf<decltype(M)>::Type,
                               typename spec_detail::CppType<L>::Type>,
                "the member's type does not match the field's kind");
  return FieldSpec{name,    go_type, L,      wire_id, nullptr, &spec_detail::memberAt<M>,
                   nullptr, nullptr, nullptr};
}

template <auto M>
FieldSpec optionalRecordField(std::string_view name, std::string_view go_type, int32_t wire_id,
                              const RecordSpec* sub) {
  using Sub = typename spec_detail::MemberOf<decltype(M)>::Type::value_type;
  return FieldSpec{name,
                   go_type,
                   Local::kOptionalRecord,
                   wire_id,
                   sub,
                   &spec_detail::memberAt<M>,
                   &spec_detail::optionalCount<Sub>,
                   &spec_detail::optionalItem<Sub>,
                   &spec_detail::optionalAdd<Sub>};
}

template <auto M>
FieldSpec recordListField(std::string_view name, std::string_view go_type, int32_t wire_id,
                          const RecordSpec* sub) {
  using Sub = typename spec_detail::MemberOf<decltype(M)>::Type::value_type;
  return FieldSpec{name,
                   go_type,
                   Local::kRecordList,
                   wire_id,
                   sub,
                   &spec_detail::memberAt<M>,
                   &spec_detail::listCount<Sub>,
                   &spec_detail::listItem<Sub>,
                   &spec_detail::listAdd<Sub>};
}

template <class R>
void resetRecord(void* record) {
  *static_cast<R*>(record) = R{};
}

}  // namespace bm::gob
