#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/server.h"
#include "platform/http/wire_testing.h"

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
  explicit Rendezvous(int n) : n(n) {}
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
  o.handler = [&](ResponseWriter& w, const Request& r) {
    if (r.path().ends_with("/0") && !overlap.Arrive()) ++alone;
    w.header().Set("X-Path", r.path());
    w.Write(r.path());
    w.Write(r.body());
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
  o.handler = [&](ResponseWriter& w, const Request& r) {
    if (r.path() == "/slow") gate.Arrive();
    w.Write("done");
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
  o.handler = [&](ResponseWriter& w, const Request&) {
    gate.Arrive();
    w.Write("late");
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
  o.handler = [](ResponseWriter& w, const Request&) { w.Write("x"); };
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
  o.handler = [](ResponseWriter& w, const Request&) { w.Write("x"); };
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

}  // namespace
}  // namespace tarvex::platform::http
