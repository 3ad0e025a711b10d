// The companion's exchange (push, pull, revocations, expiry) and its loop
// with back-off, state lines and the service manager's notifications.
#include "sync/companion.h"

#include <fmt/format.h>
#include <poll.h>

#include <algorithm>
#include <cstdlib>

#include "core/ip_address.h"
#include "core/logger.h"
#include "core/quote.h"

namespace ferro::sync {

namespace {

constexpr size_t kPushChunk = 500;
// A host's clock may be this far ahead of the shared server's (the push
// caps times there); the shared expiry waits that long and two intervals
// more, so a host that pulls late still finds the rows it must refresh.
constexpr int64_t kClockToleranceSeconds = 5 * 60;
constexpr auto kFirstBackoff = std::chrono::seconds(1);

bool validUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    if (c < 0x80) {
      n = 0;
    } else if ((c & 0xE0) == 0xC0 && c >= 0xC2) {
      n = 1;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
    } else if ((c & 0xF8) == 0xF0 && c <= 0xF4) {
      n = 3;
    } else {
      return false;
    }
    if (i + n >= s.size() && n > 0) return false;
    for (size_t k = 1; k <= n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n + 1;
  }
  return true;
}

// Marks a failure as the local file's, so the loop reports the right side.
Error localError(const Error& e) { return Error(fmt::format("local database: {}", e), e); }
bool isLocal(const Error& e) { return e.message().starts_with("local database: "); }

}  // namespace

std::string rowProblem(const Row& row) {
  if (row.ip.find('\0') != std::string::npos || row.scope.find('\0') != std::string::npos) {
    return "holds a NUL byte";
  }
  if (!validUTF8(row.ip) || !validUTF8(row.scope)) return "is not valid UTF-8";
  auto ip = parseIP(row.ip);
  if (!ip) return "invalid address";
  if (canonicalText(*ip) != row.ip) return "address not in its canonical form";
  if (row.scope.empty()) return "empty scope";
  return {};
}

Result<std::unique_ptr<Companion>> Companion::open(CompanionOptions options) {
  auto local = SyncTable::open(options.dbPath, *options.env);
  if (!local) return local.error();
  auto ttl = (*local)->ttlSeconds();
  if (!ttl) return ttl.error();
  return std::unique_ptr<Companion>(new Companion(std::move(options), std::move(*local), *ttl));
}

Status Companion::connectShared(bool* refused) {
  // The service records its TTL at every start: a service restarted with
  // another one is noticed at the next connection.
  auto ttl = local_->ttlSeconds();
  if (!ttl) return localError(ttl.error());
  ttl_ = *ttl;
  auto shared = SharedDb::connect(opt_.conninfo, ttl_, opt_.hook, refused);
  if (!shared) return shared.error();
  shared_ = std::move(*shared);
  step("connected");
  // Before the catch-up pull: a push that commits after the pull's snapshot
  // notifies this session, so nothing falls between the two.
  if (Status s = shared_->listen(); !s) return s;
  step("listening");
  return Ok();
}

Status Companion::pushRevocations() {
  auto records = local_->revocationChanges(opt_.host);
  if (!records) return localError(records.error());
  if (records->empty()) return Ok();
  if (Status s = shared_->pushRevocations(*records); !s) return s;
  if (Status s = local_->recordRevocationsPushed(*records); !s) return localError(s.error());
  logger().Infof("sent {} revocation record(s) to the shared database", records->size());
  return Ok();
}

Status Companion::pull(ExchangeOutcome& out) {
  auto position = local_->position();
  if (!position) return localError(position.error());
  auto lastPull = local_->lastPull();
  if (!lastPull) return localError(lastPull.error());
  // Records lifted or ended longer than the TTL ago are purged from the
  // shared database; a host that has not pulled since may have missed them.
  const bool revocationsAll = *lastPull == 0 || *lastPull < opt_.env->wallNow().sec - ttl_;
  std::optional<PullPosition> newPosition;
  Status s = shared_->pull(
      *position, revocationsAll,
      [&](const PullHeader& h) -> Status {
        newPosition = h.position;
        if (h.full && *position) {
          // A restore or a new server: it may lack what this host sent the
          // old one, so everything local goes out again.
          logger().Infof(
              "the shared database is another server than at the last pull; "
              "exchanging everything again");
          if (Status f = local_->forgetExchanged(); !f) return localError(f.error());
        }
        // Reading every record of the same server tells which were purged.
        auto removed =
            local_->applyPulledRevocations(h.revocations, opt_.host, revocationsAll && !h.full);
        if (!removed) return localError(removed.error());
        out.revoked += *removed;
        return Ok();
      },
      [&](std::vector<Row>& rows, bool last) -> Status {
        std::erase_if(rows, [&](const Row& r) {
          std::string why = rowProblem(r);
          if (why.empty()) return false;
          ++out.skipped;
          logger().Warnf("skipping pulled entry {} in scope {}: {}", quoteForLog(r.ip),
                         quoteForLog(r.scope), why);
          return true;
        });
        std::span<const Row> rest(rows);
        do {
          auto applied = local_->applyPulled(rest, ttl_, last ? newPosition : std::nullopt);
          if (!applied) return localError(applied.error());
          out.pulled += applied->changed;
          rest = rest.subspan(applied->taken);
          step(last && rest.empty() ? "pull-done" : "pull-batch");
        } while (!rest.empty());
        return Ok();
      });
  return s;
}

Status Companion::pushEntries(ExchangeOutcome& out) {
  bool sharedFailed = false;
  Status s = local_->forEachChange(ttl_, kPushChunk, [&](std::vector<Row>& rows) -> Status {
    std::vector<Row> send;
    send.reserve(rows.size());
    for (const Row& r : rows) {
      std::string why = rowProblem(r);
      if (why.empty()) {
        send.push_back(r);
        continue;
      }
      // Recorded below as if sent, so that it is not tried (and logged)
      // again until it changes.
      ++out.skipped;
      logger().Warnf("not sending entry {} in scope {}: {}", quoteForLog(r.ip),
                     quoteForLog(r.scope), why);
    }
    step("push-read");
    auto pushed = shared_->push(send);
    if (!pushed) {
      sharedFailed = true;
      return pushed.error();
    }
    if (pushed->capped > 0) {
      logger().Warnf(
          "{} entries had a time more than 5 minutes ahead of the shared database's "
          "clock and were sent with that limit: check this host's clock",
          pushed->capped);
    }
    if (pushed->tooOld > 0) {
      logger().Warnf(
          "{} entries were older than the TTL by the shared database's clock and "
          "were not sent: check this host's clock",
          pushed->tooOld);
    }
    // Only now, after the shared COMMIT, do these rows count as pushed.
    if (Status r = local_->recordPushed(rows, pushed->written); !r) return localError(r.error());
    out.pushed += pushed->written;
    step("push-recorded");
    return Ok();
  });
  if (!s && !sharedFailed && !isLocal(s.error())) return localError(s.error());
  return s;
}

Status Companion::expireShared(ExchangeOutcome& out) {
  const SteadyTime now = opt_.env->steadyNow();
  if (expiredOnce_ && now - lastExpiry_ < opt_.interval) return Ok();
  const int64_t intervalSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(opt_.interval).count();
  auto n = shared_->expire(2 * intervalSeconds + kClockToleranceSeconds);
  if (!n) return n.error();
  out.expired += *n;
  if (Status s = local_->forgetExpired(ttl_); !s) return localError(s.error());
  lastExpiry_ = now;
  expiredOnce_ = true;
  return Ok();
}

Result<ExchangeOutcome> Companion::exchange(bool* refused) {
  bool refusedHere = false;
  ExchangeOutcome out;
  Status s = [&]() -> Status {
    if (!shared_) {
      if (Status c = connectShared(&refusedHere); !c) return c;
    }
    // Pull first: a restored server found there makes everything local go
    // out again in this same exchange.  Revocations go out before entries.
    if (Status p = pull(out); !p) return p;
    if (Status r = pushRevocations(); !r) return r;
    if (Status p = pushEntries(out); !p) return p;
    if (Status e = expireShared(out); !e) return e;
    if (Status r = local_->recordExchange(true); !r) return localError(r.error());
    return Ok();
  }();
  if (refused != nullptr) *refused = refusedHere;
  if (!s) {
    // Whatever failed, the session may hold a half-read pull or an aborted
    // transaction: start afresh on a new connection.
    shared_.reset();
    return s.error();
  }
  return out;
}

void Companion::pingWatchdog(bool always) {
  if (watchdogHalf_.count() <= 0 || !opt_.notify) return;
  const SteadyTime now = opt_.env->steadyNow();
  if (!always && now - lastPing_ < watchdogHalf_) return;
  lastPing_ = now;
  opt_.notify("WATCHDOG=1");
}

void Companion::reportState(const Status& sharedStatus, const Status& localStatus) {
  if (!sharedStatus && !sharedDown_) {
    logger().Warnf("shared database unreachable: {}", sharedStatus.error());
    sharedDown_ = true;
  } else if (sharedStatus && sharedDown_) {
    logger().Infof("shared database reachable again");
    sharedDown_ = false;
  }
  if (!localStatus && !localDown_) {
    logger().Errorf("exchange stopped by the {}", localStatus.error());
    localDown_ = true;
  } else if (localStatus && localDown_) {
    logger().Infof("local database usable again");
    localDown_ = false;
  }
}

Status Companion::run(int stopFd) {
  Env& env = *opt_.env;
  auto backoff = std::chrono::duration_cast<std::chrono::milliseconds>(kFirstBackoff);
  const auto intervalMs = std::chrono::duration_cast<std::chrono::milliseconds>(opt_.interval);
  bool ready = false;
  if (const char* w = std::getenv("WATCHDOG_USEC"); w != nullptr) {
    watchdogHalf_ = std::chrono::milliseconds(std::strtoll(w, nullptr, 10) / 2000);
  }
  const std::chrono::milliseconds watchdogHalf = watchdogHalf_;
  auto notify = [&](const std::string& line) {
    if (opt_.notify) opt_.notify(line);
  };
  for (;;) {
    const SteadyTime started = env.steadyNow();
    bool refused = false;
    auto outcome = exchange(&refused);
    if (!outcome && refused) return outcome.error();
    Status sharedStatus = outcome || isLocal(outcome.error()) ? Ok() : Status(outcome.error());
    Status localStatus = outcome || !isLocal(outcome.error()) ? Ok() : Status(outcome.error());
    reportState(sharedStatus, localStatus);
    if (outcome) {
      logger().Debugf("exchange: {} pushed, {} pulled, {} removed by revocations, {} expired",
                      outcome->pushed, outcome->pulled, outcome->revoked, outcome->expired);
      notify(
          fmt::format("STATUS=exchanged: {} pushed, {} pulled", outcome->pushed, outcome->pulled));
      backoff = std::chrono::duration_cast<std::chrono::milliseconds>(kFirstBackoff);
    } else {
      notify(fmt::format("STATUS=exchange failed, retrying: {}", outcome.error()));
    }
    if (!ready) {
      // After the local checks and the first attempt, whatever its result:
      // a shared database down at boot must not fail the start.
      notify("READY=1");
      ready = true;
    }
    // The next exchange: after the interval, at once on a notification,
    // sooner after a failure (back-off doubling up to the interval).
    std::chrono::milliseconds wait = intervalMs;
    if (!outcome) {
      wait = std::min(backoff, intervalMs);
      backoff = std::min(backoff * 2, intervalMs);
    }
    const SteadyTime due = started + wait;
    for (;;) {
      pingWatchdog(true);
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - env.steadyNow());
      if (left.count() <= 0) break;
      if (watchdogHalf.count() > 0) left = std::min(left, watchdogHalf);
      pollfd fds[2] = {{stopFd, POLLIN, 0}, {shared_ ? shared_->conn().socket() : -1, POLLIN, 0}};
      const int n = ::poll(fds, 2, static_cast<int>(left.count()));
      if (n > 0 && (fds[0].revents & POLLIN) != 0) {
        notify("STOPPING=1");
        return Ok();
      }
      if (n > 0 && fds[1].fd >= 0 && fds[1].revents != 0) {
        auto woke = shared_->conn().takeNotifications();
        if (!woke || *woke) break;  // a push elsewhere, or a lost connection
      }
    }
  }
}

}  // namespace ferro::sync
