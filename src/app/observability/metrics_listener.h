#pragma once
// The listener that serves GET /metrics in the Prometheus text format on an
// address of its own (RAVENLY_METRICS_ADDR), apart from the public API port,
// so operators can scrape the server without signing in and the metrics are
// never exposed on the public port by accident.
#include <chrono>
#include <memory>
#include <string>

#include "app/observability/server_metrics.h"
#include "http/server.h"

namespace ravenly {

class MetricsListener {
 public:
  // `address` as LISTEN_ADDR: "host:port", an empty host for every interface.
  MetricsListener(std::string address, ServerMetrics& metrics);
  ~MetricsListener();
  MetricsListener(const MetricsListener&) = delete;
  MetricsListener& operator=(const MetricsListener&) = delete;

  // Binds; throws std::runtime_error when the address cannot be used.
  void listen();
  unsigned short port() const;
  // Starts answering; returns at once.
  void start();
  void shutdown(std::chrono::steady_clock::time_point deadline);

 private:
  std::unique_ptr<http::Server> server_;
};

// What the listener serves: GET (and HEAD) /metrics; 404 for any other path
// and 405 for another method.
std::shared_ptr<http::Service> metricsService(ServerMetrics& metrics);

}  // namespace ravenly
