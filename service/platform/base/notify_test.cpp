/*
 * Runs the notifier against real datagram sockets that the test binds itself, on the file system
 * and in the abstract namespace. Manager must be bound before a Notifier sends to its path; Next
 * then reads back what arrived. The kernel queues the datagrams, so one thread can send several
 * and read them afterwards in order.
 */
#include "platform/base/notify.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace tarvex::platform {
namespace {

// A datagram socket the test owns, standing in for the service manager's.
class Manager {
 public:
  explicit Manager(bool abstract) {
    fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (abstract) {
      path = "@tarvex-notify-test-" + std::to_string(::getpid());
      // Copying from index 1 leaves the leading byte zero, which marks the name as abstract; the
      // length below still counts that byte.
      std::memcpy(a.sun_path + 1, path.data() + 1, path.size() - 1);
    } else {
      char made[] = "/tmp/tarvex-notify.XXXXXX";
      // mkdtemp fills in the X's and creates a new directory, so bind finds no socket file left
      // there by another run. `dir` stays empty for an abstract name, which has nothing to unlink.
      if (::mkdtemp(made) != nullptr) dir = made;
      path = this->dir + "/notify";
      std::memcpy(a.sun_path, path.data(), path.size());
    }
    const auto len =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (abstract ? 0 : 1));
    // A gtest ASSERT cannot be used in a constructor, so the result is kept for the test to check.
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0;
  }
  ~Manager() {
    ::close(fd);
    if (!dir.empty()) {
      ::unlink(path.c_str());
      ::rmdir(dir.c_str());
    }
  }
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The next datagram, or "<none>" when none comes within a second.
  std::string Next() const {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) != 1) return "<none>";
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n < 0 ? "<error>" : std::string(buf, static_cast<std::size_t>(n));
  }

  std::string path, dir;
  int fd = -1;
  bool bound = false;
};

TEST(NotifierTest, SendsEachMessageAsOneDatagram) {
  for (bool abstract : {false, true}) {
    SCOPED_TRACE(abstract ? "abstract" : "path");
    Manager m(abstract);
    ASSERT_TRUE(m.bound) << std::strerror(errno);
    Notifier n(m.path);
    EXPECT_TRUE(n.Enabled());
    EXPECT_TRUE(n.Send("READY=1\nSTATUS=serving").ok());
    EXPECT_TRUE(n.Status("serving failed: listen tcp :80: bind:\npermission denied").ok());
    EXPECT_TRUE(n.Send("STOPPING=1").ok());
    EXPECT_EQ("READY=1\nSTATUS=serving", m.Next());
    EXPECT_EQ("STATUS=serving failed: listen tcp :80: bind: permission denied", m.Next());
    EXPECT_EQ("STOPPING=1", m.Next());
  }
}

TEST(NotifierTest, FromTheEnvironment) {
  Manager m(false);
  ASSERT_TRUE(m.bound);
  ::setenv("NOTIFY_SOCKET", m.path.c_str(), 1);
  // The notifier holds its own copy of the path, so the variable can be unset before the send.
  Notifier n = Notifier::FromEnvironment();
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_TRUE(n.Send("READY=1").ok());
  EXPECT_EQ("READY=1", m.Next());

  Notifier none = Notifier::FromEnvironment();
  EXPECT_FALSE(none.Enabled());
  EXPECT_TRUE(none.Send("READY=1").ok());  // nothing to tell, and no failure
}

TEST(NotifierTest, AnUnusableSocketIsAnError) {
  // The first two fail Send's path check, the second with 201 bytes; the third passes it and fails
  // in sendto.
  const struct {
    const char* why;
    std::string path;
  } cases[] = {
      {"relative", "notify"},
      {"too long", "/" + std::string(200, 'x')},
      {"nobody listens", "/nonexistent/tarvex/notify"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_FALSE(Notifier(c.path).Send("READY=1").ok());
  }
}

}  // namespace
}  // namespace tarvex::platform
