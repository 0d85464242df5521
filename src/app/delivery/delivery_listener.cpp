/*
 * Keeps one database connection in LISTEN on a thread of its own and turns notifications into
 * callbacks. start() launches run(), which calls listenOnce() again after each failure;
 * listenOnce() connects, polls the socket and passes each parsed payload to the callback. The stop
 * token is checked between short waits, so the destructor's join does not depend on a notification
 * arriving.
 */
#include "app/delivery/delivery_listener.h"

#include <poll.h>

#include <chrono>

#include "core/context.h"
#include "core/log.h"
#include "db/connection.h"
#include "db/error.h"
#include "db/pool_url.h"

namespace ravenly {
namespace {

constexpr auto kConnectTimeout = std::chrono::seconds(10);
constexpr auto kRetryPause = std::chrono::seconds(1);
// How often the thread looks up from its socket to notice a stop.
constexpr int kPollMillis = 200;

// Sleeps in 200 ms slices so that a stop is noticed between them: a one-second pause is five
// slices.
void pause(const std::stop_token& stop, std::chrono::milliseconds total) {
  for (auto waited = std::chrono::milliseconds(0); waited < total && !stop.stop_requested();
       waited += std::chrono::milliseconds(kPollMillis)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMillis));
  }
}

}  // namespace

DeliveryListener::DeliveryListener(std::string_view databaseURL, OnNotice onNotice)
    : conninfo_(db::parsePoolURL(databaseURL).first), onNotice_(std::move(onNotice)) {}

DeliveryListener::~DeliveryListener() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void DeliveryListener::start() {
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

void DeliveryListener::run(const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    try {
      listenOnce(stop);
    } catch (const std::exception& e) {
      log::warn("delivery listener", {{"error", e.what()}});
    }
    // Reached after a throw as well as a normal return, so listening() is false throughout the
    // pause and the next connection attempt.
    listening_ = false;
    pause(stop, kRetryPause);
  }
}

void DeliveryListener::listenOnce(const std::stop_token& stop) {
  db::Connection conn(conninfo_, Context().withTimeout(kConnectTimeout));
  conn.execScript(Context().withTimeout(kConnectTimeout),
                  "LISTEN " + std::string(kDeliveryChannel));
  listening_ = true;
  PGconn* raw = conn.raw();
  while (!stop.stop_requested()) {
    pollfd watch{.fd = PQsocket(raw), .events = POLLIN, .revents = 0};
    // poll() ignores a negative descriptor and would merely time out each round, so the lost
    // connection has to be raised here for run() to reconnect.
    if (watch.fd < 0) throw db::Error("delivery listener lost its connection", "");
    int ready = ::poll(&watch, 1, kPollMillis);
    if (ready < 0 && errno != EINTR) throw db::Error("delivery listener poll failed", "");
    // Zero is a timeout and a negative value here is EINTR; both go back to the stop check.
    if (ready <= 0) continue;
    if (PQconsumeInput(raw) == 0) {
      throw db::Error(std::string("delivery listener: ") + PQerrorMessage(raw), "");
    }
    // One read can bring in several notifications, and poll() does not report input libpq has
    // already buffered, so the queue is emptied before waiting again.
    while (PGnotify* note = PQnotifies(raw)) {
      auto notice = parseWakePayload(note->extra ? note->extra : "");
      PQfreemem(note);
      if (notice) onNotice_(std::move(*notice));
    }
  }
}

}  // namespace ravenly
