// Acquire: one bounded wait for a good enough fix.
#include "geoclue/geoclue.h"

#include <optional>

#include "base/logging.h"
#include "geoclue/geoclue_internal.h"

namespace lodemark::geoclue {

using std::chrono::steady_clock;

Error acquireErr(const std::optional<Error>& ctx, Duration limit, std::optional<Error> err) {
  if (ctx && ctx->Is(ErrorKind::kDeadlineExceeded)) {
    return Error("no lock within " + FormatDuration(limit));
  }
  if (!err) err = ctx;
  if (err) return *std::move(err);
  return Error("no lock");
}

bool WaitingLine::Due(steady_clock::time_point now) {
  if (last_ && now - *last_ <= kWaitingLinePeriod) return false;
  last_ = now;
  return true;
}

Result<fix::Fix> Acquire(const Canceller& cancel, Duration limit) {
  limit = fix::effectiveLimit(limit);
  // What the providers knew before this moment is what a fix must not be much older than.
  const std::chrono::system_clock::time_point start = std::chrono::system_clock::now();
  Result<Client> client = Client::Open();
  if (!client) return std::move(client).error();
  // Counted from here, so that a provider's slow start-up during Open does not eat into it.
  const steady_clock::time_point deadline = fix::deadlineAfter(steady_clock::now(), limit);

  std::optional<fix::Fix> best;
  Status ended = client->Run(cancel, deadline, start, [&best](const fix::Fix& fix) {
    if (!best || fix::Better(fix, *best)) {
      best = fix;
      logging::Printf("gps {}", best->String());
    }
    return gpsEnough(*best);
  });
  // How the wait's own context stands is judged now, before closing takes its time.
  std::optional<Error> ctx;
  if (!ended &&
      (ended.error().Is(ErrorKind::kCancelled) || ended.error().Is(ErrorKind::kDeadlineExceeded))) {
    ctx = ended.error();
  } else if (steady_clock::now() >= deadline) {
    ctx = Error::DeadlineExceeded();
  } else if (cancel.cancelled()) {
    ctx = Error::Cancelled();
  }
  client->Close();

  if (best) return *std::move(best);
  std::optional<Error> err;
  if (!ended) err = std::move(ended).error();
  return acquireErr(ctx, limit, std::move(err));
}

}  // namespace lodemark::geoclue
