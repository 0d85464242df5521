// Opens N keep-alive connections to a running server, makes one request on
// each and keeps them all open, then checks that the server still answers and
// reports its thread count: idle connections must cost no threads.
//   idle_connections PORT COUNT [SERVER_PID]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

int connectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool roundTrip(int fd) {
  const char req[] = "GET /healthz HTTP/1.1\r\nHost: bench\r\n\r\n";
  if (write(fd, req, sizeof req - 1) != static_cast<ssize_t>(sizeof req - 1)) return false;
  char buf[2048];
  ssize_t n = read(fd, buf, sizeof buf);
  return n > 12 && std::string(buf, 12) == "HTTP/1.1 200";
}

std::string threads(const char* pid) {
  if (!pid) return "?";
  std::ifstream in(std::string("/proc/") + pid + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return line.substr(8);
  }
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: idle_connections PORT COUNT [SERVER_PID]\n");
    return 2;
  }
  int port = std::atoi(argv[1]);
  int count = std::atoi(argv[2]);
  const char* pid = argc > 3 ? argv[3] : nullptr;
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);

  std::printf("server threads before: %s\n", threads(pid).c_str());
  std::vector<int> fds;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    int fd = connectTo(port);
    if (fd < 0 || !roundTrip(fd)) {
      std::printf("connection %d failed\n", i);
      return 1;
    }
    fds.push_back(fd);
  }
  auto opened = std::chrono::steady_clock::now() - start;
  std::printf("%d keep-alive connections open (%.0f ms)\n", count,
              std::chrono::duration<double, std::milli>(opened).count());
  std::printf("server threads with them idle: %s\n", threads(pid).c_str());
  // The server must still answer new clients and the idle ones.
  int probe = connectTo(port);
  bool fresh = probe >= 0 && roundTrip(probe);
  bool reused = roundTrip(fds.front()) && roundTrip(fds.back());
  std::printf("new client answered: %s, idle clients reused: %s\n", fresh ? "yes" : "no",
              reused ? "yes" : "no");
  if (probe >= 0) close(probe);
  for (int fd : fds) close(fd);
  return fresh && reused ? 0 : 1;
}
