// Census: how many rates a backend stores, active and retired, counted without listing them.
// Optional beside the store contract: a backend that can count cheaply offers it too, and the
// operator's metrics ask for it (dynamic_cast) at each scrape.
#pragma once

#include <cstdint>
#include <expected>

#include "platform/base/context.h"
#include "platform/base/errors.h"
#include "platform/runtime/task.h"

namespace tarvex::store {

// RateCensus
// The stored rates by state on one day. A rate is active when its ValidTo is absent or not
// before today (UTC), as an active-only listing selects it; retired otherwise.
struct RateCensus {
  std::int64_t Active = 0;
  std::int64_t Retired = 0;
};

// Census
// A backend's count of its rates. Safe for concurrent calls, as the store itself.
class Census {
 public:
  Census() = default;
  Census(const Census&) = delete;
  Census& operator=(const Census&) = delete;
  virtual ~Census() = default;

  // Census::CountRates()
  // The stored rates by state, with today (UTC) from the clock the backend's listings read.
  // A backend may answer with a count a few seconds old, so that frequent scrapes of a large
  // register do not read it whole each time. Errors: the backend's own failure.
  virtual platform::Task<std::expected<RateCensus, platform::Error>> CountRates(
      const platform::Context& ctx) = 0;
};

}  // namespace tarvex::store
