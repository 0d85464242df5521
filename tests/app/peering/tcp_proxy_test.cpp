// The relay the cluster tests put between sites: it carries requests and
// large answers both ways, a cut ends open connections and refuses new ones,
// and a restore relays again.
#include "support/tcp_proxy.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "support/fake_server.h"
#include "support/http_client.h"

namespace ravenly::test {
namespace {

// A raw connection to the proxy.
int connectTo(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

// What a read on `fd` gives within 5 seconds: the byte count, 0 at EOF, -1
// on a reset, -2 when nothing happened.
ssize_t readWithin(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 5000) <= 0) return -2;
  char buf[4096];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  return n < 0 ? -1 : n;
}

TEST(TcpProxy, RelaysCutsAndRestores) {
  FakeServer target;
  std::string big(5 * 1024 * 1024, 'z');
  target.setHandler([&](const FakeRequest& req) {
    if (req.path() == "/big") return FakeReply{.status = 200, .body = big};
    if (req.path() == "/silent") return FakeReply{.action = FakeReply::Action::Stall};
    return FakeReply::json(200, "{\"echo\":" + std::to_string(req.body.size()) + "}");
  });
  TcpProxy proxy("127.0.0.1", target.port());

  // Both ways, more than one buffer's worth each.
  HttpClient client(proxy.port());
  auto echoed = client.post("/echo", std::string(1024 * 1024, 'a'));
  EXPECT_EQ(echoed.status, 200);
  EXPECT_EQ(echoed.body, "{\"echo\":1048576}");
  EXPECT_EQ(client.get("/big").body.size(), big.size());

  // An open connection waiting for an answer sees the end at once.
  int waiting = connectTo(proxy.port());
  std::string request = "GET /silent HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(waiting, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  ASSERT_TRUE([&] {
    for (int i = 0; i < 500 && target.requestCount() < 3; ++i) ::usleep(10000);
    return target.requestCount() == 3;
  }());
  proxy.cut();
  EXPECT_TRUE(proxy.isCut());
  ssize_t got = readWithin(waiting);
  EXPECT_TRUE(got == 0 || got == -1) << got;
  ::close(waiting);

  // New connections are accepted and closed without a byte reaching the target.
  int refused = connectTo(proxy.port());
  got = readWithin(refused);
  EXPECT_TRUE(got == 0 || got == -1) << got;
  ::close(refused);
  EXPECT_THROW(HttpClient(proxy.port()).get("/after-cut"), std::exception);
  EXPECT_EQ(target.requestCount(), 3u);

  proxy.restore();
  EXPECT_FALSE(proxy.isCut());
  EXPECT_EQ(HttpClient(proxy.port()).get("/again").status, 200);
  EXPECT_EQ(target.requests().back().path(), "/again");
}

TEST(TcpProxy, StoppedTargetLooksLikeAClosedConnection) {
  unsigned short port = 0;
  {
    FakeServer gone;
    port = gone.port();
  }
  TcpProxy proxy("127.0.0.1", port);
  int fd = connectTo(proxy.port());
  ssize_t got = readWithin(fd);
  EXPECT_TRUE(got == 0 || got == -1) << got;
  ::close(fd);
}

}  // namespace
}  // namespace ravenly::test
