// The PostgreSQL backend behind the store contract, as the entry point builds it from the
// -postgres connection string. Only the entry point includes this header: it links the
// PostgreSQL backend, which the rest of the store layer does not.
#pragma once

#include <libpq-fe.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "platform/log.h"
#include "store/pg/store.h"
#include "store/store.h"

namespace tarvex::store {

// ReadableConninfo()
// Whether libpq can read `conninfo` as a connection string (key=value or URI), without
// connecting. Says nothing of why not: libpq's reason quotes pieces of the text, and a piece
// may be a password.
inline bool ReadableConninfo(const std::string& conninfo) {
  char* why = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &why);
  if (why != nullptr) PQfreemem(why);
  if (options == nullptr) return false;
  PQconninfoFree(options);
  return true;
}

// PostgresBackend
// The store contract over `pg::Store`, operation for operation. The contract still answers
// synchronously, so each operation runs as a task on a thread of the backend's own, which
// waits for the database, and the caller waits for the task.
class PostgresBackend final : public RateStore {
 public:
  explicit PostgresBackend(pg::Options options)
      : db(std::move(options)), work(io.get_executor()), thread([this] {
          platform::pg::SetThreadIoContext(&io);
          io.run();
        }) {}
  ~PostgresBackend() override {
    work.reset();
    io.stop();
    thread.join();
  }

  platform::Error AttachAttestation(const platform::Context& ctx, std::string_view rateID,
                                    std::string_view ref) override {
    return await<platform::Error>([&] { return db.AttachAttestation(ctx, rateID, ref); });
  }
  std::expected<RateRecord, platform::Error> Create(const platform::Context& ctx,
                                                    const model::NewRateInput& in,
                                                    std::string_view createdBy,
                                                    const platform::DateTime& now) override {
    return await<std::expected<RateRecord, platform::Error>>(
        [&] { return db.Create(ctx, in, createdBy, now); });
  }
  std::expected<RateRecord, platform::Error> Get(const platform::Context& ctx,
                                                 std::string_view rateID) override {
    return await<std::expected<RateRecord, platform::Error>>([&] { return db.Get(ctx, rateID); });
  }
  std::expected<std::vector<RateRecord>, platform::Error> List(const platform::Context& ctx,
                                                               const ListFilter& f) override {
    return await<std::expected<std::vector<RateRecord>, platform::Error>>(
        [&] { return db.List(ctx, f); });
  }
  std::expected<RateRecord, platform::Error> Retire(const platform::Context& ctx,
                                                    std::string_view rateID,
                                                    const platform::DateTime& validTo,
                                                    std::string_view performedBy,
                                                    const platform::DateTime& now) override {
    return await<std::expected<RateRecord, platform::Error>>(
        [&] { return db.Retire(ctx, rateID, validTo, performedBy, now); });
  }

 private:
  // Runs the task that `make` returns on the backend's thread; its result.
  template <class T, class Make>
  T await(Make make) {
    struct Job {
      platform::Task<T> task;
      std::promise<T> done;
    };
    std::promise<T> done;
    std::future<T> result = done.get_future();
    boost::asio::post(io, [&] {
      auto* job = new Job{make(), std::move(done)};
      auto finish = [](void* arg) {
        auto* j = static_cast<Job*>(arg);
        j->done.set_value(j->task.Result());
        // The task's frame is still on its way out; free it once it is.
        boost::asio::post(*platform::pg::ThreadIoContext(), [j] { delete j; });
      };
      if (job->task.Start(finish, job)) finish(job);
    });
    return result.get();
  }

  boost::asio::io_context io;  // before `db`, whose connections it drives
  pg::Store db;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
  std::thread thread;  // last: it starts at once and runs `io`
};

// NewPostgresBackend()
// The backend on the database that `conninfo` names. Opens nothing yet: the first request
// connects (and migrates the schema), so the process serves also while the database cannot
// be reached. `log` gets the lines of the database going away and coming back.
// REQUIRES: ReadableConninfo(conninfo); `log` outlives the backend.
inline std::shared_ptr<RateStore> NewPostgresBackend(std::string conninfo, platform::Logger& log) {
  return std::make_shared<PostgresBackend>(
      pg::Options{.conninfo = std::move(conninfo), .log = &log});
}

}  // namespace tarvex::store
