// Pushes per second through the notification client, and the cost of one
// push with a kept-alive connection against a new connection per push: over
// plain HTTP/1.1 to a loopback stand-in, and over HTTP/2 with TLS to nghttpd
// (when installed) with a throwaway certificate, the way APNs is spoken.
//
//   push_bench [pushes]        (default 2000)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/senders/notifications.h"
#include "http/client.h"
#include "support/fake_server.h"
#include "support/process.h"

using namespace ravenly;
using namespace std::chrono_literals;

namespace {

// The path ends in the same 64 letters as the file main creates under nghttpd's document root.
// Change one and the other must follow, or main's wait for a 200 never ends in success.
http::ClientRequest push(const std::string& base) {
  return http::ClientRequest{
      .method = "POST",
      .url = base + "/3/device/" + std::string(64, 'a'),
      .headers = {{"authorization", "bearer " + std::string(150, 't')},
                  {"apns-topic", "app.ravenly.ios"},
                  {"apns-collapse-id", "alt_0123456789abcdef0123456789abcdef0123"},
                  {"apns-expiration", "1900000000"},
                  {"apns-push-type", "alert"},
                  {"apns-priority", "10"},
                  {"content-type", "application/json"}},
      .body = R"({"alert_id":"alt_1","aps":{"content-available":1},"delivery_id":"del_1",)"
              R"("device_id":"dev_1"})",
      .maxBodyBytes = 4096};
}

// Both rates come from the same wall time: 2000 pushes in 0.5 s give perSecond 4000 and
// microsPerPush 250.
struct Result {
  double perSecond;
  double microsPerPush;
  std::size_t connections;
};

// `fresh`: a new client (so a new connection and, over TLS, a new
// handshake) for every push.
Result run(const std::string& base, const http::ClientOptions& options, int pushes, bool fresh) {
  http::Client shared(options);
  std::size_t connections = 0;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < pushes; ++i) {
    if (fresh) {
      // Lives for one iteration, so setting the client up and tearing it down both fall inside the
      // measured time.
      http::Client once(options);
      if (once.send(Context(), push(base)).status == 0) std::abort();
      connections += once.connectionsOpened();
    } else {
      // Only a status of 0 aborts; any other status, an error answer included, counts as a push.
      if (shared.send(Context(), push(base)).status == 0) std::abort();
    }
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Read after the clock has stopped. A value of 1 means every push reused one connection; a
  // higher one means the client had to reconnect.
  if (!fresh) connections = shared.connectionsOpened();
  return Result{pushes / seconds, seconds * 1e6 / pushes, connections};
}

void report(const char* name, const std::string& base, const http::ClientOptions& options,
            int pushes) {
  run(base, options, 50, false);  // warm-up
  Result kept = run(base, options, pushes, false);
  // A quarter of the pushes is enough for the slower case, as the figures are per push: 2000
  // becomes 500. The count must be at least 4, or this division yields 0 and run divides by it.
  Result fresh = run(base, options, pushes / 4, true);
  std::printf("%-28s kept-alive: %8.0f pushes/s %7.1f us/push (%zu connection)\n", name,
              kept.perSecond, kept.microsPerPush, kept.connections);
  std::printf("%-28s new conn:   %8.0f pushes/s %7.1f us/push (%zu connections)\n", name,
              fresh.perSecond, fresh.microsPerPush, fresh.connections);
  std::printf("%-28s a new connection costs %.1fx the time of a kept-alive push\n\n", name,
              fresh.microsPerPush / kept.microsPerPush);
}

}  // namespace

int main(int argc, char** argv) {
  int pushes = argc > 1 ? std::atoi(argv[1]) : 2000;
  // Also catches text that is not a number, which atoi turns into 0.
  if (pushes < 4) pushes = 4;

  {
    test::FakeServer server;
    http::ClientOptions options = notificationClientOptions();
    report("HTTP/1.1 loopback stand-in", server.url(), options, pushes);
  }

  if (access("/usr/sbin/nghttpd", X_OK) != 0 && access("/usr/bin/nghttpd", X_OK) != 0) {
    std::printf("nghttpd is not installed: no HTTP/2 + TLS figures (scripts/deps.sh)\n");
    return 0;
  }
  // A writable array, because mkdtemp replaces the X's in place.
  char pattern[] = "/tmp/ravenly-push-bench-XXXXXX";
  std::string dir = mkdtemp(pattern);
  std::string cert = dir + "/cert.pem";
  std::string key = dir + "/key.pem";
  // The key has no passphrase, so nghttpd can start unattended, and the certificate names the IP
  // address because the client connects by address.
  std::string make =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
      "-keyout " +
      key + " -out " + cert +
      " -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 "
      ">/dev/null 2>&1";
  if (std::system(make.c_str()) != 0) return 1;
  std::filesystem::create_directories(dir + "/root/3/device");
  std::ofstream(dir + "/root/3/device/" + std::string(64, 'a')) << "";
  unsigned short port = test::freePort();
  pid_t pid = fork();
  if (pid == 0) {
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    std::string docroot = "--htdocs=" + dir + "/root";
    execlp("nghttpd", "nghttpd", "--address=127.0.0.1", docroot.c_str(),
           std::to_string(port).c_str(), key.c_str(), cert.c_str(), nullptr);
    // Reached only when execlp fails; _exit leaves without running the exit handlers inherited
    // from the parent.
    _exit(127);
  }
  http::ClientOptions options = notificationClientOptions();
  // The certificate is self-signed, so it serves as its own authority.
  options.caFile = cert;
  std::string base = "https://127.0.0.1:" + std::to_string(port);
  bool up = false;
  // Waits for nghttpd to listen: a refused connection costs a 50 ms pause, so 100 quick refusals
  // take about 5 s.
  for (int i = 0; i < 100 && !up; ++i) {
    try {
      up = http::Client(options).send(Context().withTimeout(2s), push(base)).status == 200;
    } catch (const http::TransportError&) {
      usleep(50000);
    }
  }
  if (up) report("HTTP/2 + TLS (nghttpd)", base, options, pushes);
  kill(pid, SIGTERM);
  // Reaps the child before its key, certificate and document root are deleted.
  waitpid(pid, nullptr, 0);
  std::filesystem::remove_all(dir);
  return up ? 0 : 1;
}
