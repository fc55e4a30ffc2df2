#include "core/gob/gob.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/gob/gob_testdata.h"
#include "core/gob/records.h"
#include "core/gob/wire.h"
#include "testing/alloc_counter.h"

namespace bm::gob {
namespace {

using common::ExplainError;
using common::MetricAgentData;
using common::QuerySample;
using common::RuleResult;
using testdata::firstSample;
using testdata::hex;
using testdata::str;

// Hex digits to bytes; quoted runs ("...") are taken as text, spaces and '|' are ignored.
std::string bytes(std::string_view spec) {
  std::string out;
  for (size_t i = 0; i < spec.size();) {
    char c = spec[i];
    if (c == ' ' || c == '|' || c == '\n') {
      ++i;
    } else if (c == '"') {
      size_t end = spec.find('"', i + 1);
      out.append(spec.substr(i + 1, end - i - 1));
      i = end + 1;
    } else {
      out.push_back(static_cast<char>(std::stoi(std::string(spec.substr(i, 2)), nullptr, 16)));
      i += 2;
    }
  }
  return out;
}

// What Go 1.19 writes for firstSample() on a fresh encoder.
constexpr std::string_view kFirstStream =
    "fe010dff810301010b517565727953616d706c6501ff820001120105517565727901060001084461746162617365"
    "010c00010455736572010c0001064f726967696e010c00010f4170706c69636174696f6e4e616d65010c00010448"
    "6f73740106000102547301060001074c6174656e6379010800010454657874010a0001095472756e636174656401"
    "0200010b53616d706c654572726f72010c00010e53616d706c655761726e696e67730106000104506c616e011000"
    "010b4661696c656452756c657301ff8600010c4578706c61696e4572726f7201ff8800010c436f6e6e656374696f"
    "6e4964010c000108496e7465726e616c01ff8a00010f54657874456d707479526561736f6e010c00000020ff8502"
    "0101115b5d6d61696e2e52756c65526573756c7401ff860001ff8400002bff830301010a52756c65526573756c74"
    "01ff8400010201024964010c0001074d657373616765010c0000003bff870301010c4578706c61696e4572726f72"
    "01ff880001030104436f64650104000107436f6465537472010c0001074d657373616765010c00000022ff890401"
    "01126d61705b737472696e675d5b5d75696e743801ff8a00010c010a000037ff8201f8900150983cd24fb0030d31"
    "302e302e302e313a35353535022a01fc5f5e100001f846d26ef4311f203f010767657420666f6f00";
constexpr std::string_view kFirstValue =
    "37 ff 82 01 f8 90 01 50 98 3c d2 4f b0 03 0d 31 30 2e 30 2e 30 2e 31 3a 35 35 35 35 02 2a 01 "
    "fc 5f 5e 10 00 01 f8 46 d2 6e f4 31 1f 20 3f 01 07 67 65 74 20 66 6f 6f 00";

// The definitions message of a MetricAgentData stream from a Go peer (id 70) and two values.
constexpr std::string_view kGoDataDef =
    "39 ff 8b 03 01 01 0f \"MetricAgentData\" 01 ff 8c 00 01 03 01 04 \"Type\" 01 06 00 01 04 "
    "\"Name\" 01 0c 00 01 05 \"Value\" 01 0c 00 00 00";
constexpr std::string_view kGoDataMaxclients =
    "18 ff 8c 01 01 01 0a \"maxclients\" 01 05 \"10000\" 00";

TEST(GobWire, PrimitivesAsGoWritesThem) {
  struct Case {
    uint64_t u;
    std::string_view want;
  } uints[] = {{0, "00"},
               {127, "7f"},
               {128, "ff80"},
               {256, "fe0100"},
               {0xffffffffffffffff, "f8ffffffffffffffff"}};
  for (const auto& c : uints) {
    Buffer b;
    b.putUint(c.u);
    EXPECT_EQ(hex(b.text()), c.want) << c.u;
    EXPECT_EQ(uintSize(c.u), b.size());
    Reader r(b.view());
    uint64_t back = 0;
    ASSERT_TRUE(r.readUint(back));
    EXPECT_EQ(back, c.u);
  }
  struct IntCase {
    int64_t i;
    std::string_view want;
  } ints[] = {{0, "00"},     {-1, "01"},   {1, "02"},
              {-65, "ff81"}, {65, "ff82"}, {INT64_MIN, "f8ffffffffffffffff"}};
  for (const auto& c : ints) {
    Buffer b;
    b.putInt(c.i);
    EXPECT_EQ(hex(b.text()), c.want) << c.i;
    Reader r(b.view());
    int64_t back = 0;
    ASSERT_TRUE(r.readInt(back));
    EXPECT_EQ(back, c.i);
  }
  Buffer f;
  f.putFloat(0.000123);
  EXPECT_EQ(hex(f.text()), "f846d26ef4311f203f");
  Buffer seventeen;
  seventeen.putFloat(17.0);
  EXPECT_EQ(hex(seventeen.text()), "fe3140");
}

TEST(GobWire, DefinitionsReadBackAsWritten) {
  const RecordCodec& codec = querySampleCodec();
  Reader r(codec.definitions);
  std::vector<int32_t> ids;
  while (!r.empty()) {
    uint64_t len = 0;
    ASSERT_TRUE(r.readUint(len));
    Reader msg({r.pos(), len});
    ASSERT_TRUE(r.skip(len));
    int64_t id = 0;
    ASSERT_TRUE(msg.readInt(id));
    WireType t;
    ASSERT_TRUE(readWireType(msg, t)) << msg.error();
    EXPECT_TRUE(msg.empty());
    EXPECT_EQ(t.id, -id);
    ids.push_back(t.id);
    Buffer again;
    putWireType(again, t);
    WireType back;
    Reader r2(again.view());
    ASSERT_TRUE(readWireType(r2, back));
    EXPECT_EQ(back, t);
  }
  EXPECT_EQ(ids, (std::vector<int32_t>{65, 67, 66, 68, 69}));
}

TEST(GobEncoder, FirstRecordWritesTheDefinitionsThenOnlyValues) {
  QuerySampleEncoder enc;
  QuerySample s = firstSample();
  EXPECT_EQ(hex(str(enc.encode(s))), kFirstStream);
  EXPECT_EQ(str(enc.encode(s)), bytes(kFirstValue));
  EXPECT_EQ(str(enc.encode(s)), bytes(kFirstValue));
}

QuerySample withQuery1() {
  QuerySample s;
  s.Query = 1;
  return s;
}

TEST(GobEncoder, ValuesAsGoWritesThem) {
  QuerySample plan = withQuery1();
  plan.Plan = "p";
  QuerySample explain = withQuery1();
  explain.ExplainError = ExplainError{};
  QuerySample one_rule = withQuery1();
  one_rule.FailedRules.push_back({});
  QuerySample internal = withQuery1();
  internal.Internal["k"] = "";
  QuerySample full = firstSample();
  full.Truncated = true;
  full.SampleWarnings = 3;
  full.FailedRules.push_back({"r", "m"});
  full.ExplainError = ExplainError{-1, "x", ""};
  full.Internal["k"] = "v";
  full.TextEmptyReason = "sampling-disabled";
  QuerySample negative_zero = withQuery1();
  negative_zero.Latency = -0.0;
  struct Case {
    std::string_view name;
    QuerySample sample;
    std::string want;
  } cases[] = {
      {"all zero", QuerySample{}, bytes("03 ff 82 00")},
      {"plan", plan, bytes("12 ff 82 01 01 0c 06 \"string\" 0c 03 00 01 70 00")},
      {"zero explain error", explain, bytes("07 ff 82 01 01 0e 00 00")},
      {"empty rules", withQuery1(), bytes("05 ff 82 01 01 00")},
      {"one empty rule", one_rule, bytes("08 ff 82 01 01 0d 01 00 00")},
      {"empty internal value", internal, bytes("0a ff 82 01 01 10 01 01 6b 00 00")},
      {"negative zero latency", negative_zero, bytes("05 ff 82 01 01 00")},
      {"every kind", full,
       "\x64" + bytes(kFirstValue).substr(1, 0x36) +
           bytes("01 01 | 02 03 | 02 01 01 01 72 01 01 6d 00 | 01 01 01 01 01 78 00 | "
                 "02 01 01 6b 01 76 | 01 11 \"sampling-disabled\" | 00")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QuerySampleEncoder enc;
    (void)enc.encode(QuerySample{});  // past the definitions
    EXPECT_EQ(hex(str(enc.encode(c.sample))), hex(c.want));
    // And back.
    std::string stream = str(querySampleCodec().definitions) + c.want;
    SpanSource src(stream);
    QuerySampleDecoder dec(src);
    QuerySample back;
    ASSERT_TRUE(dec.decode(back)) << c.name;
    EXPECT_EQ(back, c.sample);
  }
}

TEST(GobDecoder, ReadsGoMadeServerVariables) {
  std::string stream = bytes(kGoDataDef) + bytes(kGoDataMaxclients) + bytes("06 ff 8c 02 01 78 00");
  // Whole, and handed over one byte at a time.
  for (bool trickle : {false, true}) {
    SCOPED_TRACE(trickle);
    struct Trickle final : ByteSource {
      explicit Trickle(std::string_view b) : bytes(b) {}
      Result<size_t> read(uint8_t* buf, size_t n) override {
        if (bytes.empty() || n == 0) {
          return 0;
        }
        buf[0] = static_cast<uint8_t>(bytes[0]);
        bytes.remove_prefix(1);
        return 1;
      }
      std::string_view bytes;
    } slow(stream);
    SpanSource whole(stream);
    ByteSource& src = trickle ? static_cast<ByteSource&>(slow) : whole;
    MetricAgentDataDecoder dec(src);
    MetricAgentData d;
    ASSERT_TRUE(dec.decode(d));
    EXPECT_EQ(d, (MetricAgentData{1, "maxclients", "10000"}));
    ASSERT_TRUE(dec.decode(d));
    EXPECT_EQ(d, (MetricAgentData{0, "x", ""}));
    Status end = dec.decode(d);
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().text(), "EOF");
  }
}

// A MetricAgentData-shaped definition with id 65 and the given fields, framed.
std::string dataDef(const std::vector<WireField>& fields, std::string_view name = "MetricAgentData",
                    int32_t id = 65) {
  WireType t;
  t.kind = WireKind::kStruct;
  t.name = std::string(name);
  t.id = id;
  t.fields = fields;
  Buffer body;
  body.putInt(-id);
  putWireType(body, t);
  Buffer msg;
  putMessage(msg, body.view());
  return std::string(msg.text());
}

std::string message(std::string_view body) {
  Buffer msg;
  putMessage(msg, {reinterpret_cast<const uint8_t*>(body.data()), body.size()});
  return std::string(msg.text());
}

// A framed definition.
std::string def(WireType t) {
  Buffer body;
  body.putInt(-t.id);
  putWireType(body, t);
  return message(body.text());
}

TEST(GobDecoder, BadStreamsGiveTheirErrors) {
  std::string standard = dataDef({{"Type", kUintId}, {"Name", kStringId}, {"Value", kStringId}});
  // A type whose only field nests the type itself: a value 10,000 levels deep.
  std::string deep = dataDef({{"Name", kStringId}, {"Next", 66}}) +
                     dataDef({{"Next", 66}}, "Deep", 66) +
                     message(bytes("ff 82 02") + std::string(10000, '\x01'));
  struct Case {
    std::string_view name;
    std::string stream;
    std::string_view error;
  } cases[] = {
      {"empty stream", "", "EOF"},
      {"id 63", dataDef({{"Name", kStringId}}, "X", 63), "gob: duplicate type received"},
      {"redefinition", standard + standard, "gob: duplicate type received"},
      {"Type as an int",
       dataDef({{"Type", kIntId}}, "TypeAsInt") + message(bytes("ff 82 01 02 00")),
       "gob: wrong type (uint8) for received field TypeAsInt.Type"},
      {"Name as an int",
       dataDef({{"Name", kIntId}}, "NameAsInt") + message(bytes("ff 82 01 02 00")),
       "gob: wrong type (string) for received field NameAsInt.Name"},
      {"Type 300", standard + message(bytes("ff 82 01 fe 01 2c 00")),
       "value for \"Type\" out of range"},
      {"no field in common", dataDef({{"Other", kStringId}}) + message(bytes("ff 82 01 01 78 00")),
       "gob: type mismatch: no fields matched compiling decoder for MetricAgentData"},
      {"a value that is no struct", message(bytes("0c 00 01 78")),
       "gob: type mismatch in decoder: want struct type main.MetricAgentData; got non-struct"},
      {"unknown id", message(bytes("ff 90 01 01 00")), "gob: unknown type id or corrupted data"},
      {"truncated message", standard + bytes("18 ff 82 01 01 01 0a"), "unexpected EOF"},
      {"definitions without a value", standard, "unexpected EOF"},
      {"length over the cap", bytes("fc 00 10 00 01") + std::string(16, '\0'),
       "invalid message length"},
      {"a count of 2^60",
       dataDef({{"Name", kStringId}, {"List", 66}}) +
           def({WireKind::kSlice, "[]int", 66, kIntId, 0, 0, {}}) +
           message(bytes("ff 82 02 f8 10 00 00 00 00 00 00 00 00")),
       "gob: decoding array or slice: length exceeds input size (1152921504606846976 elements)"},
      {"a text longer than its message", standard + message(bytes("ff 82 02 7f 41 42 00")),
       "gob: bad string slice length: 127"},
      {"a field past the last", standard + message(bytes("ff 82 04 01 00")),
       "gob: bad data: field numbers out of bounds"},
      {"extra data after a definition", message(bytes("ff 81 00 00")), "extra data in buffer"},
      {"nesting 10,000 deep", deep, "gob: value nested too deeply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SpanSource src(c.stream);
    MetricAgentDataDecoder dec(src);
    MetricAgentData d;
    Status st = dec.decode(d);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().text(), c.error);
  }
}

TEST(GobDecoder, BadSampleStreamsGiveTheirErrors) {
  std::string defs = str(querySampleCodec().definitions);
  // QuerySample-shaped definitions with one field of another kind.
  auto with = [](std::string_view field, int32_t id) {
    Buffer body;
    WireType t;
    t.kind = WireKind::kStruct;
    t.name = "QuerySample";
    t.id = 65;
    t.fields = {{"Query", kUintId}, {std::string(field), id}};
    body.putInt(-65);
    putWireType(body, t);
    return message(body.text()) + message(bytes("ff 82 02 01 00"));
  };
  struct Case {
    std::string_view name;
    std::string stream;
    std::string_view error;
  } cases[] = {
      {"Text as a string", with("Text", kStringId),
       "gob: wrong type ([]uint8) for received field QuerySample.Text"},
      {"Ts as an int", with("Ts", kIntId),
       "gob: wrong type (main.Ts) for received field QuerySample.Ts"},
      {"Plan of a type we do not know", defs + bytes("0c ff 82 01 01 0c 03 \"int\" 04 02 00 02 00"),
       "gob: name not registered for interface: \"int\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SpanSource src(c.stream);
    QuerySampleDecoder dec(src);
    QuerySample s;
    Status st = dec.decode(s);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().text(), c.error);
  }
}

TEST(GobDecoder, SkipsUnknownFieldsOfEveryKind) {
  // Our three fields in another order, around fields we do not have: a struct, a list of texts, an
  // array, a map, an interface carrying a definition inline, marshaler bytes, a float and a bool.
  std::string stream = dataDef({{"Value", kStringId},
                                {"Nested", 66},
                                {"Texts", 67},
                                {"Pair", 68},
                                {"Counts", 69},
                                {"Any", kInterfaceId},
                                {"Blob", 70},
                                {"Name", kStringId},
                                {"F", kFloatId},
                                {"B", kBoolId},
                                {"Type", kUintId}}) +
                       dataDef({{"A", kIntId}, {"B", kStringId}}, "Inner", 66);
  stream += def({WireKind::kSlice, "[]string", 67, kStringId, 0, 0, {}});
  stream += def({WireKind::kArray, "[2]int", 68, kIntId, 0, 2, {}});
  stream += def({WireKind::kMap, "map[string]int", 69, kIntId, kStringId, 0, {}});
  stream += def({WireKind::kGobEncoder, "Blob", 70, 0, 0, 0, {}});
  // The interface value: name "T", the inline definition of 71 (a struct with one int) and its
  // count, the id, then the counted singleton.
  Buffer inline_def;
  inline_def.putInt(-71);
  putWireType(inline_def, {WireKind::kStruct, "T", 71, 0, 0, 0, {{"X", kIntId}}});
  std::string value =
      bytes("ff 82 01 03 \"val\" 01 01 04 01 03 \"abc\" 00 01 02 02 \"t1\" 01 \"u\"") +
      bytes("01 02 04 06") + bytes("01 01 01 \"k\" 04") + bytes("01 01 \"T\"") +
      std::string(inline_def.text()) + bytes("00 ff 8e 03 01 02 00") + bytes("01 02 ab cd") +
      bytes("01 07 \"maxconn\"") + bytes("01 fe 40 40") + bytes("01 01 01 05 00");
  stream += message(value);
  SpanSource src(stream);
  MetricAgentDataDecoder dec(src);
  MetricAgentData d;
  Status st = dec.decode(d);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(d, (MetricAgentData{5, "maxconn", "val"}));
}

TEST(GobEncoder, NoAllocationPerRecordAfterTheFirst) {
  QuerySample s = firstSample();
  s.Text.assign(200, 'x');
  QuerySampleEncoder enc;
  (void)enc.encode(s);
  (void)enc.encode(s);
  long before = testkit::allocationCount();
  size_t total = 0;
  for (int i = 0; i < 100; ++i) {
    s.Query = i;
    total += enc.encode(s).size();
  }
  EXPECT_EQ(testkit::allocationCount(), before);
  EXPECT_GT(total, 0u);
}

TEST(GobRoundTrip, BothRecordsBothWays) {
  QuerySample s = firstSample();
  s.Database = "0";
  s.User = "u";
  s.ApplicationName = "app";
  s.Truncated = true;
  s.SampleError = "ERR";
  s.SampleWarnings = 0xffffffff;
  s.Plan = "";
  s.FailedRules = {{"a", "b"}, {}, {"", "c"}};
  s.ExplainError = ExplainError{INT64_MIN, "", "m"};
  s.ConnectionId = "c1";
  s.Internal = {{"a", std::string("\0\1", 2)}, {"b", ""}};
  s.TextEmptyReason = "r";
  QuerySampleEncoder enc;
  std::string stream = str(enc.encode(s));
  stream += str(enc.encode(QuerySample{}));
  SpanSource src(stream);
  QuerySampleDecoder dec(src);
  QuerySample back;
  ASSERT_TRUE(dec.decode(back));
  EXPECT_EQ(back, s);
  ASSERT_TRUE(dec.decode(back));
  EXPECT_EQ(back, QuerySample{});

  MetricAgentDataEncoder denc;
  std::string dstream = str(denc.encode({255, "n", "v"}));
  dstream += str(denc.encode({}));
  SpanSource dsrc(dstream);
  MetricAgentDataDecoder ddec(dsrc);
  MetricAgentData d;
  Status st = ddec.decode(d);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(d, (MetricAgentData{255, "n", "v"}));
  ASSERT_TRUE(ddec.decode(d));
  EXPECT_EQ(d, MetricAgentData{});
}

}  // namespace
}  // namespace bm::gob
