// Load driver for the device channel: starts the ravenly binary (component
// "api") over a fresh database, holds N device WebSockets open from several
// loopback source addresses, and reports
//   - page latency: a delivery committed by this process (another process
//     for the server: it learns of it by LISTEN/NOTIFY) until the payload is
//     on the device's socket, p50/p99;
//   - tick latency: a delivery written by plain SQL (no NOTIFY, so only the
//     1-second tick finds it) until it is on the socket; its excess over the
//     tick is the tick's lag;
//   - memory per connection: the server's RSS growth over the N connections;
//   - database statements per second (pg_stat_database.xact_commit) with no
//     device and with N idle devices.
//   device_channel_load ADMIN_DATABASE_URL [DEVICES=1000] [PAGES=200]
// ADMIN_DATABASE_URL defaults to $RAVENLY_TEST_DATABASE_URL; the server is
// $RAVENLY_BINARY or the ravenly binary of this build tree. Every socket
// talks to 127.0.0.1; nothing runs longer than a few minutes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "app/alerts/alert_store.h"
#include "app/delivery/delivery_queue.h"
#include "core/clock.h"
#include "core/ids.h"
#include "db/pool.h"
#include "db/transaction.h"

namespace {

using namespace ravenly;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

constexpr const char* kDatabase = "ravenly_channel_bench";
constexpr const char* kWorkspace = "ws_bench";
constexpr const char* kSource = "src_bench";
constexpr unsigned short kPort = 18931;
// The server counts connections per client address (4096 by default).
constexpr int kDevicesPerSourceAddress = 3000;
constexpr int kMaxDevices = 10000;
constexpr int kConcurrentHandshakes = 200;
constexpr auto kIdleWindow = 10s;

std::string withDatabase(const std::string& url, const std::string& name) {
  auto query = url.find('?');
  std::string base = url.substr(0, query);
  std::string rest = query == std::string::npos ? "" : url.substr(query);
  return base.substr(0, base.rfind('/') + 1) + name + rest;
}

std::string serverBinary() {
  if (const char* path = std::getenv("RAVENLY_BINARY")) return path;
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "ravenly")
      .string();
}

long rssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

bool ready(unsigned short port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const char req[] = "GET /readyz HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n";
    if (write(fd, req, sizeof req - 1) == static_cast<ssize_t>(sizeof req - 1)) {
      char buf[64];
      ssize_t n = read(fd, buf, sizeof buf);
      ok = n > 12 && std::string(buf, 12) == "HTTP/1.1 200";
    }
  }
  close(fd);
  return ok;
}

pid_t startServer(const std::string& databaseURL) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  setenv("DATABASE_URL", databaseURL.c_str(), 1);
  setenv("LISTEN_ADDR", ("127.0.0.1:" + std::to_string(kPort)).c_str(), 1);
  setenv("RAVENLY_COMPONENT", "api", 1);
  setenv("RAVENLY_MAX_CONNECTIONS", "20000", 1);
  setenv("BOOTSTRAP_TOKEN", "bench-bootstrap-token", 1);
  std::freopen("/tmp/device_channel_load.server.log", "w", stdout);
  std::string binary = serverBinary();
  execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
  std::perror("exec ravenly");
  _exit(127);
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Every device socket, on one I/O thread. Records when each delivery id
// first arrived.
class Devices {
 public:
  explicit Devices(int count) : count_(count) {}

  void connect() {
    for (int i = 0; i < std::min(count_, kConcurrentHandshakes); ++i) dial(next_++);
    io_ = std::thread([this] {
      auto guard = net::make_work_guard(ioc_);
      ioc_.run();
    });
  }

  int open() const { return opened_.load(); }
  int failed() const { return failed_.load(); }
  bool settled() const { return opened_.load() + failed_.load() >= count_; }

  // When the first message about `alertId` reached its device.
  std::optional<Steady::time_point> arrival(const std::string& alertId) {
    std::lock_guard lock(mutex_);
    auto found = arrivals_.find(alertId);
    if (found == arrivals_.end()) return std::nullopt;
    return found->second;
  }

  void stop() {
    ioc_.stop();
    if (io_.joinable()) io_.join();
  }

 private:
  struct Socket {
    explicit Socket(net::io_context& ioc) : ws(ioc) {}
    websocket::stream<beast::tcp_stream> ws;
    beast::flat_buffer buffer;
  };

  void dial(int index) {
    auto socket = std::make_shared<Socket>(ioc_);
    auto& tcp = beast::get_lowest_layer(socket->ws).socket();
    beast::error_code ec;
    tcp.open(net::ip::tcp::v4(), ec);
    std::uint32_t source =
        (127u << 24) | static_cast<std::uint32_t>(2 + index / kDevicesPerSourceAddress);
    tcp.bind({net::ip::address_v4(source), 0}, ec);
    if (ec) return done(false);
    std::string token = "ses_bench_" + std::to_string(index);
    socket->ws.set_option(websocket::stream_base::decorator([token](websocket::request_type& req) {
      req.set(beast::http::field::authorization, "Bearer " + token);
    }));
    tcp.async_connect({net::ip::make_address("127.0.0.1"), kPort},
                      [this, socket](beast::error_code ec) {
                        if (ec) return done(false);
                        socket->ws.async_handshake("127.0.0.1:" + std::to_string(kPort), "/v1/ws",
                                                   [this, socket](beast::error_code ec) {
                                                     if (ec) return done(false);
                                                     sockets_.push_back(socket);
                                                     read(socket);
                                                     done(true);
                                                   });
                      });
  }

  void done(bool ok) {
    (ok ? opened_ : failed_)++;
    if (next_ < count_) dial(next_++);
  }

  void read(const std::shared_ptr<Socket>& socket) {
    socket->ws.async_read(socket->buffer, [this, socket](beast::error_code ec, std::size_t) {
      if (ec) return;
      auto now = Steady::now();
      auto payload = boost::json::parse(beast::buffers_to_string(socket->buffer.data()));
      socket->buffer.consume(socket->buffer.size());
      std::string alertId(payload.at("alert_id").as_string());
      {
        std::lock_guard lock(mutex_);
        arrivals_.emplace(alertId, now);
      }
      read(socket);
    });
  }

  int count_;
  int next_ = 0;
  std::atomic<int> opened_{0};
  std::atomic<int> failed_{0};
  net::io_context ioc_;
  std::thread io_;
  std::vector<std::shared_ptr<Socket>> sockets_;  // I/O thread only
  std::mutex mutex_;                              // guards arrivals_
  std::unordered_map<std::string, Steady::time_point> arrivals_;
};

long long commits(db::Pool& pool) {
  return pool
      .exec(Context(), "SELECT xact_commit FROM pg_stat_database WHERE datname = $1", kDatabase)
      .int64(0, 0);
}

// Statements the server commits per second over `window`, idle.
double statementsPerSecond(db::Pool& pool, std::chrono::seconds window) {
  // An idle backend reports its counts up to 10 s late: wait that out, so
  // the burst of connecting (a session check and a claim per device) is not
  // counted as idle work.
  std::this_thread::sleep_for(11s);
  long long before = commits(pool);
  std::this_thread::sleep_for(window);
  long long after = commits(pool);
  // This function's own two reads count too.
  return static_cast<double>(after - before - 1) / static_cast<double>(window.count());
}

Alert benchAlert(int n) {
  Alert alert;
  alert.id = "alt_bench_" + std::to_string(n) + "_" + newID("");
  alert.source_id = kSource;
  alert.source_name = "Bench";
  alert.fingerprint = alert.id;
  alert.state = AlertState::Firing;
  alert.severity = "critical";
  alert.notification_severity = "critical";
  alert.title = "Bench page";
  alert.count = 1;
  alert.revision = 1;
  alert.created_at = alert.starts_at = alert.last_seen = SystemClock::instance().now();
  return alert;
}

// Waits (bounded) for the page's payload to reach the device.
std::optional<double> latencyMs(Devices& devices, const std::string& alertId,
                                Steady::time_point from) {
  auto deadline = Steady::now() + 5s;
  while (Steady::now() < deadline) {
    if (auto at = devices.arrival(alertId)) {
      return std::chrono::duration<double, std::milli>(*at - from).count();
    }
    std::this_thread::sleep_for(200us);
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  const char* env = std::getenv("RAVENLY_TEST_DATABASE_URL");
  std::string admin = argc > 1 ? argv[1] : (env ? env : "");
  int devices = argc > 2 ? std::atoi(argv[2]) : 1000;
  int pages = argc > 3 ? std::atoi(argv[3]) : 200;
  if (admin.empty() || devices < 1 || devices > kMaxDevices || pages < 1 || pages > 10000) {
    std::fprintf(stderr, "usage: device_channel_load ADMIN_DATABASE_URL [DEVICES<=%d] [PAGES]\n",
                 kMaxDevices);
    return 2;
  }
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);

  db::Pool adminPool(admin);
  adminPool.exec(Context(), std::string("DROP DATABASE IF EXISTS ") + kDatabase);
  adminPool.exec(Context(), std::string("CREATE DATABASE ") + kDatabase);
  std::string url = withDatabase(admin, kDatabase);

  pid_t server = startServer(url);
  auto deadline = Steady::now() + 60s;
  while (!ready(kPort)) {
    if (Steady::now() > deadline || waitpid(server, nullptr, WNOHANG) != 0) {
      std::fprintf(stderr, "the server did not start; see /tmp/device_channel_load.server.log\n");
      kill(server, SIGKILL);
      return 1;
    }
    std::this_thread::sleep_for(100ms);
  }

  int status = 0;
  {
    db::Pool pool(url);
    // One workspace; one responder per device, so each page reaches one device.
    pool.exec(Context(), "INSERT INTO workspaces (id, name) VALUES ($1, 'Bench')", kWorkspace);
    pool.exec(Context(),
              "INSERT INTO sources (id, workspace_id, name, kind, token_hash, token_hint) "
              "VALUES ($1, $2, 'Bench', 'generic', 'bench-digest', 'hint')",
              kSource, kWorkspace);
    pool.exec(Context(), R"sql(
WITH n AS (SELECT generate_series(0, $2::int - 1) AS i),
u AS (INSERT INTO users (id, workspace_id, email, name, role)
      SELECT 'usr_bench_' || i, $1, 'bench' || i || '@example.com', 'Bench ' || i, 'responder' FROM n),
d AS (INSERT INTO devices (id, workspace_id, user_id, name)
      SELECT 'dev_bench_' || i, $1, 'usr_bench_' || i, 'Phone ' || i FROM n)
INSERT INTO sessions (token_hash, workspace_id, user_id, device_id, expires_at)
SELECT encode(sha256(convert_to('ses_bench_' || i, 'UTF8')), 'hex'), $1, 'usr_bench_' || i,
       'dev_bench_' || i, now() + interval '1 day'
  FROM n)sql",
              kWorkspace, devices);

    double idleEmpty = statementsPerSecond(pool, kIdleWindow);
    long rssBefore = rssKiB(server);

    Devices sockets(devices);
    auto connectStart = Steady::now();
    sockets.connect();
    while (!sockets.settled() && Steady::now() - connectStart < 120s) {
      std::this_thread::sleep_for(50ms);
    }
    double connectSeconds = std::chrono::duration<double>(Steady::now() - connectStart).count();
    std::this_thread::sleep_for(3s);  // a few ticks with everyone connected
    long rssAfter = rssKiB(server);
    double idleFull = statementsPerSecond(pool, kIdleWindow);

    // Pages through the delivery queue, committed here: the server hears of
    // them by NOTIFY.
    DeliveryQueue queue(SystemClock::instance());
    std::mt19937 random(7);
    std::vector<double> pageLatency;
    int lost = 0;
    for (int n = 0; n < pages; ++n) {
      int device = static_cast<int>(random() % static_cast<unsigned>(devices));
      Alert alert = benchAlert(n);
      PageTargets targets{{"usr_bench_" + std::to_string(device), SystemClock::instance().now()}};
      db::Tx tx(pool, Context());
      saveAlert(tx, kWorkspace, alert);
      queue.enqueue(tx, kWorkspace, PageRequest{targets, true, {}}, alert);
      // From the commit request: the notification leaves with the commit.
      auto committed = Steady::now();
      tx.commit();
      if (auto ms = latencyMs(sockets, alert.id, committed)) {
        pageLatency.push_back(*ms);
      } else {
        ++lost;
      }
      std::this_thread::sleep_for(20ms);
    }

    // Deliveries written without NOTIFY: only the tick finds them.
    std::vector<double> tickLatency;
    int tickPages = std::min(pages, 50);
    for (int n = 0; n < tickPages; ++n) {
      int device = static_cast<int>(random() % static_cast<unsigned>(devices));
      Alert alert = benchAlert(100000 + n);
      Steady::time_point committed;
      {
        db::Tx tx(pool, Context());
        saveAlert(tx, kWorkspace, alert);
        tx.exec(
            "INSERT INTO deliveries (id, workspace_id, alert_id, device_id, revision, priority, "
            "payload) VALUES ($1, $2, $3, $4, 1, 0, jsonb_build_object('id', $1::text, "
            "'alert_id', $3::text))",
            newID("del_"), kWorkspace, alert.id, "dev_bench_" + std::to_string(device));
        committed = Steady::now();
        tx.commit();
      }
      if (auto ms = latencyMs(sockets, alert.id, committed)) {
        tickLatency.push_back(*ms);
      } else {
        ++lost;
      }
      // Anywhere within a tick period, so commits do not fall into step
      // with the ticks.
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % 1000));
    }

    int connected = sockets.open();
    sockets.stop();
    std::printf("devices requested %d, connected %d, failed %d, in %.1f s\n", devices, connected,
                sockets.failed(), connectSeconds);
    std::printf(
        "page latency (commit -> socket, NOTIFY): n=%zu p50 %.2f ms p99 %.2f ms max %.2f ms\n",
        pageLatency.size(), percentile(pageLatency, 0.5), percentile(pageLatency, 0.99),
        percentile(pageLatency, 1.0));
    std::printf(
        "tick latency (commit -> socket, no NOTIFY): n=%zu p50 %.0f ms p99 %.0f ms max %.0f ms"
        " (tick 1000 ms; lag = excess over it)\n",
        tickLatency.size(), percentile(tickLatency, 0.5), percentile(tickLatency, 0.99),
        percentile(tickLatency, 1.0));
    std::printf("pages lost (none within 5 s): %d\n", lost);
    std::printf("server RSS %ld KiB -> %ld KiB: %.1f KiB per connection\n", rssBefore, rssAfter,
                connected > 0 ? static_cast<double>(rssAfter - rssBefore) / connected : 0.0);
    std::printf("statements/s committed, idle: %.1f with no device, %.1f with %d devices\n",
                idleEmpty, idleFull, connected);
    status = connected == devices && lost == 0 ? 0 : 1;
    pool.close();
  }

  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  adminPool.exec(Context(), std::string("DROP DATABASE IF EXISTS ") + kDatabase);
  adminPool.close();
  return status;
}
