// The reader as a RESP decoder drives it: pipelined commands over streams of several segments.
// Figures are per operation (ns/op) and per byte (bytes_per_second).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "agents/proto/tcp/sniffer/tcp_reader.h"

namespace bm::proto::tcp::sniffer {
namespace {

// `segments` contiguous segments of `size` bytes holding "*1\r\n$4\r\nPING\r\n" repeated.
tcpStream makeStream(int segments, int size) {
  static const std::string kCmd = "*1\r\n$4\r\nPING\r\n";
  std::string all;
  while (all.size() < static_cast<size_t>(segments) * size) {
    all += kCmd;
  }
  tcpStream st;
  uint32_t seq = 1000;
  for (int s = 0; s < segments; s++) {
    TcpPacket p;
    p.Seq = seq;
    p.AckSeq = 77;
    p.Payload = std::span<const uint8_t>(
        reinterpret_cast<const uint8_t*>(all.data()) + static_cast<size_t>(s) * size, size);
    st.packets.emplace_back(p);
    seq += size;
  }
  return st;
}

uint64_t runBytes(const tcpStream& st) {
  uint64_t n = 0;
  for (const auto& p : st.packets) {
    n += p->Payload.size();
  }
  return n;
}

void BM_ReadByte(benchmark::State& state) {
  tcpStream st = makeStream(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  uint64_t total = runBytes(st);
  for (auto _ : state) {
    TcpReader r(st);
    uint32_t sum = 0;
    while (auto b = r.ReadByte()) {
      sum += *b;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
  state.counters["ns/byte"] =
      benchmark::Counter(static_cast<double>(state.iterations() * total),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ReadByte)->Args({4, 1448})->Args({64, 1448})->Args({64, 13});

// A decoder's loop: while PayloadStats shows bytes, read a line, then the bulk body with Read.
void BM_DecodeLoop(benchmark::State& state) {
  tcpStream st = makeStream(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  uint64_t msgs = 0;
  for (auto _ : state) {
    TcpReader r(st);
    uint8_t body[6];
    while (r.PayloadStats().bytes > 0) {
      auto a = r.ReadMultiBytes("\r\n");  // "*1\r\n"
      auto b = r.ReadMultiBytes("\r\n");  // "$4\r\n"
      if (!a || !b || r.Read(body).eof) {
        break;
      }
      msgs++;
    }
  }
  state.counters["ns/msg"] = benchmark::Counter(
      static_cast<double>(msgs), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DecodeLoop)->Args({4, 1448})->Args({64, 1448})->Args({64, 13});

// The same with the scanning accessors: memchr over peekSpan, consume past each line.
void BM_ScanLoop(benchmark::State& state) {
  tcpStream st = makeStream(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  uint64_t lines = 0;
  for (auto _ : state) {
    TcpReader r(st);
    while (true) {
      std::span<const uint8_t> s = r.peekSpan();
      if (s.empty()) {
        break;
      }
      const void* lf = std::memchr(s.data(), '\n', s.size());
      size_t n = lf == nullptr ? s.size() : static_cast<const uint8_t*>(lf) - s.data() + 1;
      r.consume(n);
      lines += lf != nullptr;
    }
  }
  state.counters["ns/line"] = benchmark::Counter(
      static_cast<double>(lines), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ScanLoop)->Args({4, 1448})->Args({64, 1448});

// PayloadStats alone from every segment start, as the decoder's loop condition sees it.
void BM_PayloadStats(benchmark::State& state) {
  tcpStream st = makeStream(static_cast<int>(state.range(0)), 100);
  TcpReader r(st);
  uint32_t ix = 0;
  for (auto _ : state) {
    r.ix = ix;
    r.offset = 1;
    benchmark::DoNotOptimize(r.PayloadStats());
    ix = ix + 1 == st.packets.size() ? 0 : ix + 1;
  }
}
BENCHMARK(BM_PayloadStats)->Arg(4)->Arg(100);

}  // namespace
}  // namespace bm::proto::tcp::sniffer
