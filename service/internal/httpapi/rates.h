// The HTTP face of the rate register: the four routes under /admin/per-diem-rates/, the
// principal carried in a request's context, and the JSON envelopes of every answer, or the
// keepers' pages for a client that prefers HTML (pages.h).
// The entry point builds one `Dependencies`, calls `Mount` once, and puts its principal
// wrapper (which calls `WithPrincipal`) in front of the router.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/context.h"
#include "platform/base/datetime.h"
#include "platform/base/errors.h"
#include "platform/base/templates.h"
#include "platform/http/mux.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/runtime/task.h"
#include "store/store.h"

namespace tarvex::httpapi {

// Dependencies
// What every endpoint works with. The routes hold copies taken when `Mount` runs; the copies
// share one backend, one template set and one clock.
struct Dependencies {
  std::shared_ptr<store::RateStore> Store;
  std::shared_ptr<const platform::TemplateSet> Templates;  // the pages' views (pages.h)
  std::function<platform::DateTime()> Now;                 // the clock

  // The endpoints. Each answers one request; all they have to say goes into the response. Each
  // awaits the store, so it finishes when the store's operation has.
  platform::Task<void> List(platform::http::ResponseWriter& w,
                            const platform::http::Request& r) const;
  platform::Task<void> Get(platform::http::ResponseWriter& w,
                           const platform::http::Request& r) const;
  platform::Task<void> Create(platform::http::ResponseWriter& w,
                              const platform::http::Request& r) const;
  platform::Task<void> Retire(platform::http::ResponseWriter& w,
                              const platform::http::Request& r) const;

  // The table endpoints (tables.cpp): the rate in force for a place and a day, the listing as
  // a CSV table, and a table imported all at once.
  platform::Task<void> InForce(platform::http::ResponseWriter& w,
                               const platform::http::Request& r) const;
  platform::Task<void> ExportTable(platform::http::ResponseWriter& w,
                                   const platform::http::Request& r) const;
  platform::Task<void> ImportTable(platform::http::ResponseWriter& w,
                                   const platform::http::Request& r) const;
  // The keepers' import page: a table pasted into its form is checked (a dry run) and then,
  // confirmed, imported.
  platform::Task<void> ImportPage(platform::http::ResponseWriter& w,
                                  const platform::http::Request& r) const;
};

// Mount()
// Registers the four routes on `mux`, each with its own copy of `deps`.
void Mount(platform::http::Mux& mux, Dependencies deps);

// MountTables()
// Registers the table routes beside the rate routes, under names that no rate id can be (ids
// are PDR-n), so that the mux's literal segments take them before {rate_id}:
// GET /admin/per-diem-rates/in-force, GET and POST /admin/per-diem-rates/tables, and the
// import page GET /admin/per-diem-rates/import. (tables.cpp)
void MountTables(platform::http::Mux& mux, Dependencies deps);

// WithPrincipal()
// A context derived from `ctx` that carries the principal's name `sub`.
[[nodiscard]] platform::Context WithPrincipal(const platform::Context& ctx, std::string sub);

// principalFrom()
// The principal's name that `ctx` carries; "unknown" when it carries none, or a value that is
// not text. A present but empty name is returned empty.
std::string principalFrom(const platform::Context& ctx);

}  // namespace tarvex::httpapi
