#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/peer.h"
#include "platform/runtime/task.h"

namespace tarvex::platform::net {
namespace {

using Found = std::expected<std::string, Error>;

// An io thread of the test's own: a context that a thread runs, whose tasks are started on it.
class IoThread {
 public:
  IoThread() : work(boost::asio::make_work_guard(io)), thread([this] { io.run(); }) {}
  ~IoThread() {
    work.reset();
    thread.join();
  }

  void Post(std::function<void()> f) { boost::asio::post(io, std::move(f)); }

  // Starts `RunSlowLookup(work)` on the io thread; the future gives its answer and whether it
  // came back on the io thread.
  std::future<std::pair<Found, bool>> Start(std::function<Found()> lookup) {
    auto job = std::make_shared<Job>();
    std::future<std::pair<Found, bool>> answer = job->done.get_future();
    boost::asio::post(io, [this, job, lookup = std::move(lookup)]() mutable {
      job->self = job;
      job->owner = this;
      job->task.emplace(RunSlowLookup(std::move(lookup)));
      if (job->task->Start(io, &Job::Finished, job.get())) Job::Finished(job.get());
    });
    return answer;
  }

 private:
  struct Job {
    std::optional<Task<Found>> task;
    std::promise<std::pair<Found, bool>> done;
    std::shared_ptr<Job> self;  // kept until the task has finished
    IoThread* owner = nullptr;

    static void Finished(void* arg) {
      auto* j = static_cast<Job*>(arg);
      j->done.set_value(
          {j->task->Result(), std::this_thread::get_id() == j->owner->thread.get_id()});
      // The task's frame is still on its way out: let it go once it is.
      boost::asio::post(j->owner->io, [keep = std::move(j->self)] {});
    }
  };

  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
  std::thread thread;
};

// A user database that answers only when the test lets it.
class Gate {
 public:
  void Open() {
    std::scoped_lock lock(mu);
    open = true;
    changed.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return open; });
  }

 private:
  std::mutex mu;
  std::condition_variable changed;
  bool open = false;
};

// The answer of the slow thread comes back on the io thread that asked.
TEST(SlowLookupConcurrencyTest, AnswerComesBackOnTheAskingIoThread) {
  IoThread io;
  auto answer = io.Start([] { return Found("alice"); });
  const auto [found, onIoThread] = answer.get();
  ASSERT_TRUE(found.has_value()) << found.error().text();
  EXPECT_EQ("alice", *found);
  EXPECT_TRUE(onIoThread);
}

// A user database that never answers holds no io thread: every waiting caller is refused
// once its wait is over, those beyond the queue's bound at once, and the io thread serves
// meanwhile.
TEST(SlowLookupConcurrencyTest, AStalledUserDatabaseRefusesItsCallersAndHoldsNoIoThread) {
  IoThread io;
  Gate gate;
  std::vector<std::future<std::pair<Found, bool>>> answers;
  for (int i = 0; i < 70; ++i)
    answers.push_back(io.Start([&gate] {
      gate.Wait();
      return Found("late");
    }));
  // The io thread goes on meanwhile: what is posted to it runs while the first caller still
  // waits for the database.
  std::promise<bool> firstStillWaiting;
  io.Post([&] {
    firstStillWaiting.set_value(answers.front().wait_for(std::chrono::seconds(0)) !=
                                std::future_status::ready);
  });
  EXPECT_TRUE(firstStillWaiting.get_future().get());
  int timedOut = 0, refusedAtOnce = 0;
  for (auto& a : answers) {
    const auto [found, onIoThread] = a.get();
    ASSERT_FALSE(found.has_value()) << *found;
    EXPECT_TRUE(onIoThread);
    const std::string why = found.error().text();
    if (why == "the user database did not answer in time") {
      ++timedOut;
    } else {
      EXPECT_EQ("too many callers being looked up; try again", why);
      ++refusedAtOnce;
    }
  }
  EXPECT_GE(refusedAtOnce, 1);
  EXPECT_GE(timedOut, 64);
  gate.Open();
  // The slow thread drops what was queued for callers refused meanwhile; once it has, a new
  // lookup is answered, and by then the dropped ones have been let go on the io thread.
  std::pair<Found, bool> answer{std::unexpected(Error()), false};
  for (int attempt = 0; attempt < 500; ++attempt) {
    answer = io.Start([] { return Found("bob"); }).get();
    if (answer.first ||
        answer.first.error().text() != "too many callers being looked up; try again")
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto& [after, afterOnIoThread] = answer;
  ASSERT_TRUE(after.has_value()) << after.error().text();
  EXPECT_EQ("bob", *after);
  EXPECT_TRUE(afterOnIoThread);
}

}  // namespace
}  // namespace tarvex::platform::net
