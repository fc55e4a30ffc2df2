#include "tools/pipeline-replay/metrics_road.h"

#include <fmt/format.h>

#include <condition_variable>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

#include "agents/dbagent/family_stats.h"
#include "agents/dbagent/metrics.h"
#include "agents/queryagent/fanout.h"
#include "core/base/task.h"
#include "core/polytick/polytick.h"
#include "core/text/float.h"

using bm::proto::query::QueryEventPtr;

// The fan-out and the metrics task behind the decoder, on real tickers; the samples' points are
// written as lines. Events are handed in with `add`; `finish` waits for the flush that covers the
// last of them, then ends the tasks.
struct MetricsRoad::Impl {
  Impl() {
    bm::dbagent::TimingThreshold() = -1;
    bm::dbagent::DatabaseKind() = "redis";
    settings_.disableDbMetrics = settings_.disableUserMetrics = settings_.disableCallerMetrics =
        true;
    settings_.status = &status_;
    fan_ = bm::queryagent::FanOut(in_, 1024, 1, 1);
    flush_ = bm::polytick::New(bm::kSecond, bm::kSecond);
    minute_ = bm::polytick::New(-bm::kSecond, 60 * bm::kSecond);
    fsub_ = flush_->Subscribe("SampleMetrics");
    msub_ = minute_->Subscribe("SampleMetrics.minute");
    metrics_ = bm::goPlain("SampleMetrics", [this] {
      bm::dbagent::SampleMetrics(*fan_.outputs[0], stats_, fsub_->C(), msub_->C(), {}, nullptr,
                                 nullptr, nullptr, settings_);
    });
    selection_ = bm::goPlain("replay-selection", [this] {
      std::vector<QueryEventPtr> got;
      while (fan_.outputs[1]->recvAll(got) != 0) {
        got.clear();
      }
    });
    printer_ = bm::goPlain("replay-samples", [this] { print(); });
  }

  void add(std::vector<QueryEventPtr>& batch) {
    added_ +=
        in_.sendAll(std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
  }

  void finish() {
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return counted_ >= added_; });
    }
    in_.close();
    fan_.task.join();
    metrics_.join();
    fsub_->Unsubscribe();
    msub_->Unsubscribe();
    flush_->Stop();
    minute_->Stop();
    selection_.join();
    stats_.close();
    printer_.join();
  }

  void print() {
    std::string out;
    while (auto s = stats_.recv()) {
      double processed = 0;
      for (const auto& p : s->Points) {
        fmt::format_to(std::back_inserter(out), "{},{},{},", s->Timestamp, p.Name, p.Type);
        bm::text::appendFloat(out, p.Value, 'g', -1);
        out += '\n';
        if (p.Name == "agents.bm_redis_query.queries.tput") {
          processed = p.Value;
        }
      }
      std::fwrite(out.data(), 1, out.size(), stdout);
      out.clear();
      std::lock_guard<std::mutex> lock(mu_);
      counted_ = static_cast<uint64_t>(processed);
      cv_.notify_all();
    }
  }

  bm::dbagent::MetricsSettings settings_;
  bm::dbstatus::Status status_;
  bm::Chan<QueryEventPtr> in_{1024};
  bm::queryagent::FanOutOutputs fan_;
  bm::Chan<bm::telemetry::Sample> stats_{400};
  std::shared_ptr<bm::polytick::Ticker> flush_, minute_;
  std::shared_ptr<bm::polytick::Subscriber> fsub_, msub_;
  std::jthread metrics_, selection_, printer_;
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t added_ = 0;  // the decoder's side only
  uint64_t counted_ = 0;
};

MetricsRoad::MetricsRoad() : impl_(std::make_unique<Impl>()) {}
MetricsRoad::~MetricsRoad() = default;
void MetricsRoad::add(std::vector<QueryEventPtr>& batch) { impl_->add(batch); }
void MetricsRoad::finish() { impl_->finish(); }
