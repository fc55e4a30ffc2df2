#include "agents/common/connector.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "core/base/mutex.h"
#include "core/base/select.h"
#include "core/base/task.h"
#include "core/rtprof/rtprof.h"
#include "core/text/path.h"
#include "log/log.h"
#include "respawner/respawner.h"

namespace bm::common {

namespace {

// Counts running conversations; waiting returns once none runs.
class WaitCount {
 public:
  void add() {
    std::lock_guard<bm::Mutex> lock(mu_);
    ++n_;
  }
  void done() {
    std::lock_guard<bm::Mutex> lock(mu_);
    if (--n_ == 0) {
      cv_.notify_all();
    }
  }
  void wait() {
    std::unique_lock<bm::Mutex> lock(mu_);
    cv_.wait(lock, [this] { return n_ == 0; });
  }

 private:
  bm::Mutex mu_;
  bm::CondVar cv_;
  int n_ = 0;
};

struct Conversation {
  CommFunc fn;
  bool done = false;
};

class Connector : public std::enable_shared_from_this<Connector> {
 public:
  Connector(std::string path, std::string checkin_name, bool active, std::vector<CommFunc> convs,
            std::shared_ptr<Checkin> checkin, ConnectorOptions opts, AgentLink link)
      : path_(std::move(path)),
        checkin_name_(std::move(checkin_name)),
        active_(active),
        checkin_(std::move(checkin)),
        opts_(opts),
        link_(std::move(link)) {
    for (auto& fn : convs) {
      convs_.push_back({std::move(fn), false});
    }
  }

  void body() {
    update("Started");
    stop_ = std::make_shared<multicloseChanType>(active_ ? "intActive" : "intPassive");
    if (active_) {
      activeSide();
    } else {
      passiveSide();
    }
    stop_->close();
    update("Exited");
  }

 private:
  void update(std::string_view status) {
    if (!checkin_name_.empty() && checkin_) {
      (void)checkin_->Update(checkin_name_, status, "");  // the refined status is not needed here
    }
  }

  // Drops the conversations that answered "done"; true when some are left. Under mu_.
  bool pruneLocked() {
    std::erase_if(convs_, [](const Conversation& c) { return c.done; });
    return !convs_.empty();
  }

  void closeConnLocked() {
    if (conn_) {
      conn_->close();
      conn_.reset();
    }
    if (restart_) {
      restart_->close();
    }
  }

  // One thread per conversation on `conn`; under mu_.
  void startConversationsLocked(const IpcConnPtr& conn, const char* restart_name) {
    restart_ = std::make_shared<multicloseChanType>(restart_name);
    for (size_t i = 0; i < convs_.size(); ++i) {
      running_.add();
      auto self = shared_from_this();
      rtprof::noteThreadCreate();
      std::thread([self, i, conn, restart = restart_, fn = convs_[i].fn] {
        setThreadName("ipc-conversation");
        CommFuncExitcode code = kCommReconnect;
        try {
          code = fn(conn, restart);
        } catch (...) {
          dieOfPanic(std::current_exception());
        }
        self->answered(i, code, conn, restart);
      }).detach();
    }
  }

  void answered(size_t i, CommFuncExitcode code, const IpcConnPtr& conn,
                const MulticloseChan& restart) {
    bool last_done = false;
    {
      std::lock_guard<bm::Mutex> lock(mu_);
      switch (code) {
        case kCommDone:
          convs_[i].done = true;
          last_done = std::all_of(convs_.begin(), convs_.end(),
                                  [](const Conversation& c) { return c.done; });
          break;
        case kCommStopAll:
          conn->close();
          restart->close();
          stop_->close();
          break;
        default:  // reconnect, and any code we do not know
          conn->close();
          restart->close();
          break;
      }
      // The passive side waits in accept, not for its conversations: the last one done stops it.
      if (last_done && !active_) {
        stop_->close();
      }
    }
    running_.done();
  }

  void startExitWatcher(const std::shared_ptr<IpcListener>& listener) {
    auto self = shared_from_this();
    goPlain("ipc-exit-watcher", [self, listener] {
      int which = selectReady({self->link_.exitRequest.get(), &self->stop_->Ch});
      if (which == 0) {
        self->stop_->close();
      }
      {
        std::lock_guard<bm::Mutex> lock(self->mu_);
        self->closeConnLocked();
        if (listener) {
          listener->close();
        }
      }
      self->running_.wait();
      (void)self->link_.exitCompletion->close();  // only this thread closes it
    }).detach();
  }

  polytick::TickClock& clock() const { return opts_.tickClock(); }

  // Cut short by the stop signal.
  void pause(Duration d) { (void)clock().sleepUntil(clock().steadyNow() + d, stop_->Ch); }
  void pause() { pause(opts_.retry_pause); }

  // After the conversations of `conn_` ended: how long to wait before the next dial. Under mu_.
  Duration backoffAfterLocked() {
    if (!conn_) {
      return Duration::zero();
    }
    const bool lived =
        conn_->carriedRecord() || clock().steadyNow() - connected_at_ >= opts_.lived_after;
    if (lived) {
      backoff_ = Duration::zero();
    } else {
      backoff_ = backoff_ == Duration::zero()
                     ? Duration(opts_.retry_pause)
                     : std::min<Duration>(2 * backoff_, Duration(opts_.max_backoff));
    }
    return backoff_;
  }

  void noteFailure(const Error& err, bool refused) {
    update("Error");
    ++failures_;
    bool warn = failures_ % opts_.warn_every == 0;
    if (refused && (!refused_before_ || warn)) {
      refused_before_ = true;
      log::Warnln(err.text());
    } else if (warn) {
      log::Warnln(active_ ? "error dialing connection:" : "error accepting connection:", err);
    }
  }

  void activeSide() {
    {
      std::lock_guard<bm::Mutex> lock(mu_);
      restart_ = std::make_shared<multicloseChanType>("restartActive");
    }
    startExitWatcher(nullptr);
    for (;;) {
      running_.wait();
      Duration wait = Duration::zero();
      {
        std::lock_guard<bm::Mutex> lock(mu_);
        if (!pruneLocked()) {
          stop_->close();
        }
        wait = backoffAfterLocked();
        closeConnLocked();
      }
      if (stop_->closed()) {
        break;
      }
      if (wait > Duration::zero()) {
        pause(wait);  // the last connection failed as soon as it was made
        if (stop_->closed()) {
          break;
        }
      }
      // Outside the mutex, so the exit watcher never waits behind a connect.
      DialResult dial = dialUnix(path_, opts_.timeout);
      if (!dial.conn) {
        if (stop_->closed()) {
          break;
        }
        noteFailure(dial.error, dial.refused);
        pause();
        continue;
      }
      update("OK");
      std::lock_guard<bm::Mutex> lock(mu_);
      if (stop_->closed()) {
        dial.conn->close();
        break;
      }
      conn_ = dial.conn;
      connected_at_ = clock().steadyNow();
      startConversationsLocked(conn_, "restartActive2");
    }
  }

  void passiveSide() {
    std::string dir = text::Dir(path_);
    if (dir.empty() || dir == "." || dir.back() == '/') {
      log::Fatalln("invalid socket path", path_);
    }
    if (::unlink(path_.c_str()) != 0) {
      if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        log::Fatalln("error creating run dir:", errnoText(errno));
      }
    }
    Result<std::shared_ptr<IpcListener>> ln = IpcListener::listen(path_);
    if (!ln) {
      log::Fatalln(ln.error());
    }
    std::shared_ptr<IpcListener> listener = *ln;
    (void)::chmod(path_.c_str(), 0700);  // the socket works without it; only the mode differs
    {
      std::lock_guard<bm::Mutex> lock(mu_);
      restart_ = std::make_shared<multicloseChanType>("restartPassive");
    }
    startExitWatcher(listener);
    while (!stop_->closed()) {
      Result<IpcConnPtr> conn = listener->accept();
      if (conn && stop_->closed()) {
        (*conn)->close();
        break;
      }
      {
        std::lock_guard<bm::Mutex> lock(mu_);
        closeConnLocked();
      }
      running_.wait();
      bool left = false;
      {
        std::lock_guard<bm::Mutex> lock(mu_);
        left = pruneLocked();
      }
      if (!left) {
        if (conn) {
          (*conn)->close();
        }
        stop_->close();
        break;
      }
      if (!conn) {
        if (stop_->closed()) {
          break;
        }
        noteFailure(conn.error(), false);
        pause();
        continue;
      }
      if (!trustedPeer((*conn)->peerUid())) {
        (*conn)->close();
        noteFailure(Error("refusing metrics agent socket " + path_ + ": peer uid " +
                          std::to_string((*conn)->peerUid()) + " is neither root nor uid " +
                          std::to_string(geteuid())),
                    true);
        continue;
      }
      update("OK");
      std::lock_guard<bm::Mutex> lock(mu_);
      if (stop_->closed()) {
        (*conn)->close();
        break;
      }
      conn_ = *conn;
      startConversationsLocked(conn_, "restartPassive2");
    }
    listener->close();
  }

  const std::string path_;
  const std::string checkin_name_;
  const bool active_;
  std::shared_ptr<Checkin> checkin_;
  const ConnectorOptions opts_;
  const AgentLink link_;
  MulticloseChan stop_;

  bm::Mutex mu_;
  std::vector<Conversation> convs_;
  IpcConnPtr conn_;
  MulticloseChan restart_;
  WaitCount running_;

  // The body's own.
  long failures_ = 0;
  bool refused_before_ = false;
  SteadyTime connected_at_{};
  Duration backoff_{0};
};

}  // namespace

WarningCadence::WarningCadence(const Clock& clock, Duration interval)
    : clock_(clock), interval_(interval) {}

long WarningCadence::note() {
  std::lock_guard<std::mutex> lock(mu_);
  ++pending_;
  const SteadyTime now = clock_.steadyNow();
  if (logged_ && now - last_ < interval_) {
    return 0;
  }
  logged_ = true;
  last_ = now;
  return std::exchange(pending_, 0);
}

std::string WarningCadence::countText(long n) {
  return n > 1 ? "(" + std::to_string(n) + " failures since the last warning)" : "";
}

AgentLink ConnectAgents(const std::string& path, const std::string& checkin_name, bool active,
                        const ConnectorRunner& runner, const std::vector<CommFunc>& convs,
                        std::shared_ptr<Checkin> checkin, ConnectorOptions opts) {
  AgentLink link{std::make_shared<Done>(), std::make_shared<Done>()};
  if (convs.empty()) {
    (void)link.exitCompletion->close();  // nothing will ever run
    return link;
  }
  auto connector = std::make_shared<Connector>(path, checkin_name, active, convs,
                                               std::move(checkin), opts, link);
  std::function<void()> body = [connector] { connector->body(); };
  if (runner) {
    runner(std::move(body));
  } else {
    respawner::RunOptions ro;
    ro.PrintStack = true;  // a restart is never silent
    respawner::GoRobust("ConnectAgents", ro, std::move(body)).detach();
  }
  return link;
}

}  // namespace bm::common
