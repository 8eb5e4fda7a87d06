#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/diag.h"
#include "platform/http/server.h"
#include "platform/runtime/io_thread.h"
#include "testing/wire_testing.h"

namespace tarvex::platform::http {
namespace {

using namespace std::chrono_literals;
using wiretest::Client;
using wiretest::ServerThread;

// A gate a handler waits at until the test opens it; bounded, so a broken test cannot hang.
class Gate {
 public:
  void Arrive() {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    cv.wait_for(lock, 10s, [&] { return open; });
  }
  bool WaitArrived(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return arrived >= n; });
  }
  void Open() {
    std::scoped_lock lock(mu);
    open = true;
    cv.notify_all();
  }

 private:
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  bool open = false;
};

// A meeting point that opens once `n` handlers are waiting at it at the same time; a handler
// gives up after a while, so a server that cannot run them together fails instead of hanging.
class Rendezvous {
 public:
  explicit Rendezvous(int parties) : n(parties) {}
  // Whether `n` had arrived before the wait ran out.
  bool Arrive() {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    return cv.wait_for(lock, 5s, [&] { return arrived >= n; });
  }

 private:
  const int n;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
};

TEST(ServerConcurrencyTest, ConnectionsAreServedConcurrentlyWithoutCrossTalk) {
  // The first request of every client waits until another client's is in its handler too:
  // requests overlap, or the test fails.
  Rendezvous overlap(2);
  std::atomic<int> alone = 0;
  ServerOptions o;
  o.ioThreads = 4;
  o.handler = [&](ResponseWriter& w, const Request& r) -> Task<void> {
    if (r.path().ends_with("/0") && !overlap.Arrive()) ++alone;
    w.header().Set("X-Path", r.path());
    w.Write(r.path());
    w.Write(r.body());
    co_return;
  };
  ServerThread srv(std::move(o));

  constexpr int kClients = 12;
  constexpr int kRequests = 60;
  std::atomic<int> good = 0;
  std::vector<std::thread> clients;
  for (int id = 0; id < kClients; ++id) {
    clients.emplace_back([&, id] {
      Client c(srv.port);
      if (!c.connected()) return;
      // Odd clients pipeline their requests in batches of ten; even ones send one at a time.
      const int batch = id % 2 == 1 ? 10 : 1;
      for (int i = 0; i < kRequests; i += batch) {
        std::string out;
        for (int k = i; k < i + batch; ++k) {
          const std::string path = "/" + std::to_string(id) + "/" + std::to_string(k);
          const std::string body(static_cast<std::size_t>(k * 37 % 500),
                                 static_cast<char>('a' + id));
          out += "POST " + path +
                 " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                 "\r\n\r\n" + body;
        }
        if (!c.Send(out)) return;
        for (int k = i; k < i + batch; ++k) {
          const std::string path = "/" + std::to_string(id) + "/" + std::to_string(k);
          const std::string body(static_cast<std::size_t>(k * 37 % 500),
                                 static_cast<char>('a' + id));
          auto r = c.Read();
          if (r && r->status == 200 && r->body == path + body && r->Field("X-Path") == path) ++good;
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(kClients * kRequests, good.load());
  EXPECT_EQ(0, alone.load()) << "first requests that found no other one in a handler";
}

TEST(ServerConcurrencyTest, ShutdownWaitsForARunningHandler) {
  Gate gate;
  ServerOptions o;
  // The slow handler holds its io thread; another one accepts and serves the idle client.
  o.ioThreads = 4;
  o.handler = [&](ResponseWriter& w, const Request& r) -> Task<void> {
    if (r.path() == "/slow") gate.Arrive();
    w.Write("done");
    co_return;
  };
  ServerThread srv(std::move(o));

  Client slow(srv.port);
  slow.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(gate.WaitArrived(1));
  Client idle(srv.port);
  idle.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(idle.Read());

  std::atomic<bool> returned = false;
  std::thread stopper([&] {
    srv.server->Shutdown(std::chrono::steady_clock::now() + 10s);
    returned = true;
  });
  EXPECT_TRUE(idle.WaitClosed());
  EXPECT_FALSE(returned.load());

  gate.Open();
  auto r = slow.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ("done", r->body);
  EXPECT_EQ("close", r->Field("Connection"));
  EXPECT_TRUE(slow.WaitClosed());
  stopper.join();
  EXPECT_TRUE(returned.load());
}

TEST(ServerConcurrencyTest, ShutdownGivesUpAtItsDeadline) {
  Gate gate;
  ServerOptions o;
  o.ioThreads = 2;
  o.handler = [&](ResponseWriter& w, const Request&) -> Task<void> {
    gate.Arrive();
    w.Write("late");
    co_return;
  };
  ServerThread srv(std::move(o));
  Client slow(srv.port);
  slow.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(gate.WaitArrived(1));

  const auto start = std::chrono::steady_clock::now();
  srv.server->Shutdown(start + 200ms);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 5s);

  // Past the deadline the request is not cut by the server itself.
  gate.Open();
  auto r = slow.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ("late", r->body);
}

TEST(ServerConcurrencyTest, ShutdownFromSeveralThreadsAtOnce) {
  ServerOptions o;
  o.ioThreads = 2;
  o.handler = [](ResponseWriter& w, const Request&) -> Task<void> {
    w.Write("x");
    co_return;
  };
  ServerThread srv(std::move(o));
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 8; ++i) {
    idle.push_back(std::make_unique<Client>(srv.port));
    idle.back()->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(idle.back()->Read());
  }
  std::vector<std::thread> stoppers;
  for (int i = 0; i < 4; ++i)
    stoppers.emplace_back([&] { srv.server->Shutdown(std::chrono::steady_clock::now() + 5s); });
  for (auto& t : stoppers) t.join();
  for (auto& c : idle) EXPECT_TRUE(c->WaitClosed());
  EXPECT_TRUE(Is(srv.Stop(std::chrono::steady_clock::now()), ErrServerClosed));
}

TEST(ServerConcurrencyTest, ClientsArrivingDuringShutdownAreAnsweredOrRefused) {
  ServerOptions o;
  o.ioThreads = 4;
  o.handler = [](ResponseWriter& w, const Request&) -> Task<void> {
    w.Write("x");
    co_return;
  };
  ServerThread srv(std::move(o));
  std::atomic<bool> stop = false;
  std::atomic<int> answered = 0, wrong = 0;
  std::vector<std::thread> clients;
  for (int i = 0; i < 6; ++i) {
    clients.emplace_back([&] {
      for (int n = 0; n < 2000 && !stop.load(); ++n) {
        Client c(srv.port);
        if (!c.connected()) continue;
        if (!c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n")) continue;
        auto r = c.Read(false, 2s);
        if (!r) continue;  // closed before its request was begun
        if (r->status == 200 && r->body == "x") {
          ++answered;
        } else {
          ++wrong;
        }
      }
    });
  }
  std::this_thread::sleep_for(100ms);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  srv.server->Shutdown(deadline);
  EXPECT_LT(std::chrono::steady_clock::now(), deadline);
  stop = true;
  for (auto& t : clients) t.join();
  EXPECT_GT(answered.load(), 0);
  EXPECT_EQ(0, wrong.load());
  Client after(srv.port);
  EXPECT_FALSE(after.connected());
}

// Where handlers' tasks wait, as a task waiting for its database would, until the test resumes
// them: then they finish on the thread that resumes them, not on their connection's. Once
// closed, nothing waits here any more, so a failing test cannot leave a server waiting.
class Parking {
 public:
  auto Park() {
    struct Awaiter {
      Parking& p;
      bool await_ready() const noexcept { return false; }
      bool await_suspend(std::coroutine_handle<> h) {
        std::scoped_lock lock(p.mu);
        if (p.closed) return false;
        p.parked.push_back(h);
        p.cv.notify_all();
        return true;
      }
      void await_resume() const noexcept {}
    };
    return Awaiter{*this};
  }

  bool WaitParked(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return parked.size() >= n; });
  }

  // Resumes the task that parked first, on the calling thread. False when none has parked.
  bool ResumeOne() {
    std::coroutine_handle<> h;
    {
      std::scoped_lock lock(mu);
      if (parked.empty()) return false;
      h = parked.front();
      parked.pop_front();
    }
    h.resume();
    return true;
  }

  void Close() {
    std::deque<std::coroutine_handle<>> left;
    {
      std::scoped_lock lock(mu);
      closed = true;
      left.swap(parked);
    }
    for (auto h : left) h.resume();
  }

 private:
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::coroutine_handle<>> parked;
  bool closed = false;
};

// A server with one io thread whose handler answers with the request's path. "/wait..." waits
// in `parking` first; "/release" resumes the task parked first, on the io thread itself, before
// it answers.
class WaitingHandlerTest : public ::testing::Test {
 protected:
  WaitingHandlerTest() {
    ServerOptions o;
    o.ioThreads = 1;  // a waiting request must not hold up the others on its thread
    o.handler = [this](ResponseWriter& w, const Request& r) -> Task<void> {
      if (co_await ThisIoContext() == nullptr) ++withoutContext;
      if (r.path().starts_with("/wait")) co_await parking.Park();
      if (r.path() == "/release" && !parking.ResumeOne()) w.WriteHeader(500);
      w.header().Set("X-Path", r.path());
      w.Write(r.path());
    };
    srv.emplace(std::move(o));
  }
  ~WaitingHandlerTest() override {
    parking.Close();
    srv.reset();
  }

  // Whether `c` got the answer of `path`.
  static void ExpectAnswer(Client& c, std::string_view path) {
    auto r = c.Read();
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(200, r->status);
    EXPECT_EQ(path, r->body);
  }

  static std::string get(std::string_view path) {
    return "GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  }

  Parking parking;
  std::atomic<int> withoutContext = 0;
  std::optional<ServerThread> srv;
};

TEST_F(WaitingHandlerTest, OthersAreServedMeanwhileAndTheAnswerFollowsFromAnotherThread) {
  Client waiting(srv->port);
  waiting.Send(get("/wait"));
  ASSERT_TRUE(parking.WaitParked(1));

  // The one io thread serves other connections while the request waits.
  Client other(srv->port), fresh(srv->port);
  for (int i = 0; i < 3; ++i) {
    other.Send(get("/other"));
    ExpectAnswer(other, "/other");
  }
  fresh.Send(get("/fresh"));
  ExpectAnswer(fresh, "/fresh");
  EXPECT_FALSE(waiting.Read(false, 100ms));  // nothing before the task has finished

  ASSERT_TRUE(parking.ResumeOne());  // the task finishes here, on the test's thread
  ExpectAnswer(waiting, "/wait");
  // The connection goes on as before, waiting or not.
  waiting.Send(get("/next"));
  ExpectAnswer(waiting, "/next");
  waiting.Send(get("/wait-again"));
  ASSERT_TRUE(parking.WaitParked(1));
  ASSERT_TRUE(parking.ResumeOne());
  ExpectAnswer(waiting, "/wait-again");
  EXPECT_EQ(0, withoutContext.load()) << "handlers that ran without their thread's io_context";
}

TEST_F(WaitingHandlerTest, ATaskFinishedOnItsOwnIoThreadIsAnsweredToo) {
  // Another request's handler, on the same io thread, finishes the waiting task.
  Client waiting(srv->port);
  waiting.Send(get("/wait"));
  ASSERT_TRUE(parking.WaitParked(1));
  Client releaser(srv->port);
  releaser.Send(get("/release"));
  ExpectAnswer(releaser, "/release");
  ExpectAnswer(waiting, "/wait");
}

TEST_F(WaitingHandlerTest, PipelinedRequestsAfterAWaitingOneKeepTheirOrder) {
  Client c(srv->port);
  c.Send(get("/wait/1") + get("/a") + get("/wait/2") + get("/b"));
  ASSERT_TRUE(parking.WaitParked(1));
  EXPECT_FALSE(c.Read(false, 100ms));  // "/a" waits behind "/wait/1"
  ASSERT_TRUE(parking.ResumeOne());
  ExpectAnswer(c, "/wait/1");
  ExpectAnswer(c, "/a");
  ASSERT_TRUE(parking.WaitParked(1));
  ASSERT_TRUE(parking.ResumeOne());
  ExpectAnswer(c, "/wait/2");
  ExpectAnswer(c, "/b");
}

TEST_F(WaitingHandlerTest, ShutdownWaitsForAWaitingRequestAndLetsItFinish) {
  Client waiting(srv->port);
  waiting.Send(get("/wait"));
  ASSERT_TRUE(parking.WaitParked(1));
  Client idle(srv->port);
  idle.Send(get("/idle"));
  ExpectAnswer(idle, "/idle");

  std::atomic<bool> returned = false;
  std::thread stopper([&] {
    srv->server->Shutdown(std::chrono::steady_clock::now() + 10s);
    returned = true;
  });
  EXPECT_TRUE(idle.WaitClosed());
  EXPECT_FALSE(returned.load());  // the waiting request counts as active

  ASSERT_TRUE(parking.ResumeOne());
  auto r = waiting.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ("/wait", r->body);
  EXPECT_EQ("close", r->Field("Connection"));
  EXPECT_TRUE(waiting.WaitClosed());
  stopper.join();
  EXPECT_TRUE(returned.load());
}

TEST_F(WaitingHandlerTest, DestroyingTheServerPastItsDeadlineCutsOffAWaitingRequest) {
  Client waiting(srv->port);
  waiting.Send(get("/wait"));
  ASSERT_TRUE(parking.WaitParked(1));
  // Past its shutdown's deadline the server is destroyed while the task still waits: the
  // destruction does not wait for it, and the connection is cut off without an answer.
  const auto from = std::chrono::steady_clock::now();
  EXPECT_TRUE(Is(srv->Stop(from + 200ms), ErrServerClosed));
  std::atomic<bool> destroyed = false;
  std::thread destroyer([&] {
    srv.reset();
    destroyed = true;
  });
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!destroyed.load() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  const auto took = std::chrono::steady_clock::now() - from;
  ASSERT_TRUE(destroyed.load()) << "the destructor waits for the handler";
  destroyer.join();
  EXPECT_LT(took, 2s);
  std::string got;
  EXPECT_TRUE(waiting.WaitClosed(5s, &got));
  EXPECT_EQ("", got);
  // The task still refers to its request and writer, which are kept: it may finish later,
  // on the test's thread, without touching freed memory.
  ASSERT_TRUE(parking.ResumeOne());
}

TEST(ServerConcurrencyTest, AHandlerThatThrowsAfterWaitingClosesItsConnection) {
  Parking parking;
  ServerOptions o;
  o.ioThreads = 1;
  o.handler = [&](ResponseWriter& w, const Request& r) -> Task<void> {
    if (r.path() == "/boom") {
      co_await parking.Park();
      throw std::runtime_error("boom after the wait");
    }
    w.Write("fine");
  };
  std::optional<ServerThread> srv(std::move(o));
  ::testing::internal::CaptureStderr();
  Client c(srv->port);
  c.Send("GET /boom HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(parking.WaitParked(1));
  ASSERT_TRUE(parking.ResumeOne());
  std::string got;
  EXPECT_TRUE(c.WaitClosed(5s, &got));
  EXPECT_EQ("", got);
  Client other(srv->port);
  other.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = other.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ("fine", r->body);
  parking.Close();
  srv.reset();
  FlushDiag(std::chrono::steady_clock::now() + 5s);  // diagnostics are written by their own thread
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              ::testing::HasSubstr("http: handler failed serving 127.0.0.1:"));
}

}  // namespace
}  // namespace tarvex::platform::http
