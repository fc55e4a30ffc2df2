// The metrics side of pipeline-replay --metrics: the fan-out and the metrics task behind the
// decoder, on real tickers, with a stand-in for the sample selection on fan-out output 1; every
// sample's points are written to standard output, one line each: second,name,type,value.
//
// Kept in a unit of its own: the API client's headers, which the metrics task brings, and the
// sniffer's do not mix in one translation unit.
#pragma once

#include <memory>
#include <vector>

#include "agents/proto/query/query_event.h"

class MetricsRoad {
 public:
  MetricsRoad();
  ~MetricsRoad();
  // Hands the events on (waiting while the road is full); called from one thread.
  void add(std::vector<bm::proto::query::QueryEventPtr>& batch);
  // Waits for the flush that covers the last event added, then ends the tasks.
  void finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
