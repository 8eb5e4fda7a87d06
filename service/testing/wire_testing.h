// Test support for the HTTP server: a server running on a loopback port in the test process,
// spoken to with the raw client of wire_client.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <utility>

#include "platform/http/server.h"
#include "testing/wire_client.h"

namespace tarvex::platform::http::wiretest {

// A Server on a loopback port, serving from a thread of its own until `Stop` or destruction.
class ServerThread {
 public:
  explicit ServerThread(ServerOptions opt) {
    if (opt.address.empty()) opt.address = "127.0.0.1:0";
    server = std::make_unique<Server>(std::move(opt));
    thread = std::thread([this] { result = server->ListenAndServe(); });
    port = server->WaitListening();
  }
  ~ServerThread() { (void)Stop(std::chrono::steady_clock::now() + 2s); }

  // Shuts down with `deadline` and returns what ListenAndServe returned.
  Error Stop(std::chrono::steady_clock::time_point deadline) {
    if (thread.joinable()) {
      server->Shutdown(deadline);
      thread.join();
    }
    return result;
  }

  std::unique_ptr<Server> server;
  uint16_t port = 0;

 private:
  std::thread thread;
  Error result;
};

}  // namespace tarvex::platform::http::wiretest
