/*
 * Answers scrapes through a small HTTP server that the listener owns. The constructor builds that
 * server from tight limits and a service that keeps only a reference to the metrics, so the
 * ServerMetrics object must outlive both. A request passes the path check, then the method check,
 * and only then is the text built; the listener's own methods just forward to the server.
 */
#include "app/observability/metrics_listener.h"

namespace ravenly {
namespace {

// A scrape has no body.
constexpr std::size_t kMaxBody = 1024;

class MetricsService final : public http::Service {
 public:
  explicit MetricsService(ServerMetrics& metrics) : metrics_(metrics) {}

  // Serialising the registry only takes short in-memory locks.
  http::RouteOptions plan(http::Request&) override {
    return {.run = http::Execution::Inline, .bodyLimit = kMaxBody};
  }

  void serve(http::Request& req, http::Response& res) override {
    res.headers.set("X-Content-Type-Options", "nosniff");
    res.headers.set("Cache-Control", "no-store");
    // The path is judged before the method, so a POST to another path gets 404 and 405 is left for
    // /metrics itself.
    if (req.path != "/metrics") {
      res.write(404, "text/plain; charset=utf-8", "404 page not found\n");
      return;
    }
    if (req.method != "GET" && req.method != "HEAD") {
      // HTTP requires a 405 answer to name the methods that would work.
      res.headers.set("Allow", "GET, HEAD");
      res.write(405, "text/plain; charset=utf-8", "Method Not Allowed\n");
      return;
    }
    // HEAD takes this way too, so it costs as much as a GET.
    res.write(200, kExpositionContentType, metrics_.exposition());
  }

 private:
  ServerMetrics& metrics_;
};

http::ServerOptions listenerOptions(std::string address) {
  http::ServerOptions options;
  options.listen = std::move(address);
  // A scraper or two: a small server that cannot take threads or
  // descriptors from the API.
  options.ioThreads = 1;
  options.databaseThreads = 1;
  options.networkThreads = 1;
  options.queueLimit = 16;
  options.maxConnections = 64;
  options.maxConnectionsPerClient = 16;
  options.maxBodyBytes = kMaxBody;
  return options;
}

}  // namespace

std::shared_ptr<http::Service> metricsService(ServerMetrics& metrics) {
  return std::make_shared<MetricsService>(metrics);
}

MetricsListener::MetricsListener(std::string address, ServerMetrics& metrics)
    : server_(std::make_unique<http::Server>(listenerOptions(std::move(address)),
                                             metricsService(metrics))) {}

MetricsListener::~MetricsListener() = default;

void MetricsListener::listen() { server_->listen(); }

unsigned short MetricsListener::port() const { return server_->port(); }

void MetricsListener::start() { server_->start(); }

void MetricsListener::shutdown(std::chrono::steady_clock::time_point deadline) {
  server_->shutdown(deadline);
}

}  // namespace ravenly
