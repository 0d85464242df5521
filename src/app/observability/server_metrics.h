#pragma once
// The server's own metrics for operators' monitoring (Prometheus): HTTP
// requests by route pattern, the database pool, the worker loop, event
// intake, deliveries handed over and connected WebSocket devices. Every
// label takes its values from a fixed set, so the number of series stays
// bounded whatever clients send. Safe to call from any thread.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/api/service.h"
#include "core/time.h"
#include "db/pool.h"

namespace ravenly {

// Ways a delivery reaches a responder.
enum class DeliveryChannel { WebSocket, Poll, APNs, FCM, SMS, Voice };

// Why an intake request was refused, from a fixed set, so that operators can
// alert on lost pages by cause without free text in a label.
enum class IntakeRefusal {
  UnknownToken,       // no active source has the token (401)
  KindMismatch,       // the path's kind is not the source's
  TooLarge,           // the body is over the intake limit
  BadJSON,            // not one JSON value
  BadFormat,          // JSON, but not the kind's format (a wrong type, a missing field)
  BadIdempotencyKey,  // Idempotency-Key too long or not text
  InvalidEvent,       // an event that normalisation refuses
  Routing,            // routing refused (a linked record is gone)
  Busy,               // no connection, lock or answer in time (503)
  Failed,             // anything else (500)
};

// The reason's label ("unknown_token", "kind_mismatch", …).
std::string_view refusalName(IntakeRefusal reason);

class ServerMetrics final : public RequestObserver {
 public:
  explicit ServerMetrics(std::string_view version);
  ~ServerMetrics() override;
  ServerMetrics(const ServerMetrics&) = delete;
  ServerMetrics& operator=(const ServerMetrics&) = delete;

  // The pool whose size, use and waiters are reported at every scrape.
  void watchPool(db::Pool& pool);

  // Counts an answered API request under its route pattern (the frame calls
  // this; an empty route counts as "unmatched").
  void requestAnswered(std::string_view route, int status,
                       std::chrono::nanoseconds elapsed) override;

  // A worker cycle ended at `end` after running for `duration`.
  void workerCycleCompleted(std::chrono::nanoseconds duration, Time end);

  // An event posted by a monitoring tool was accepted, or refused, under
  // the source kind it came in as ("generic", "alertmanager", "grafana",
  // "sentry", "zabbix"; any other text counts as "other").
  void eventAccepted(std::string_view kind);
  // One intake request ended refused (every event it had not yet accepted
  // is lost to the sender unless it retries): counted as a refused event
  // of its kind, and under its reason.
  void intakeRefused(std::string_view kind, IntakeRefusal reason);

  // `count` deliveries were handed over on `channel` (claimed for a
  // WebSocket, served to a poll, accepted by APNs or FCM, sent as SMS or a
  // voice call).
  void deliveryHandedOver(DeliveryChannel channel, std::size_t count = 1);

  // Where the number of devices connected over the WebSocket channel is
  // read at every scrape (the channel keeps that count itself).
  void watchWebSocketDevices(std::function<std::size_t()> connected);

  // Every metric in the Prometheus text exposition format.
  std::string exposition();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Content-Type of the text exposition format.
inline constexpr std::string_view kExpositionContentType =
    "text/plain; version=0.0.4; charset=utf-8";

}  // namespace ravenly
