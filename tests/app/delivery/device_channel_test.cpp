// The device channel end to end with a real WebSocket client: a paired
// device receives its pages on the socket or by polling, confirms them with
// receipts, is handed an unconfirmed page again, is closed with 1008 once
// revoked, is pinged and dropped when it stops answering, and is woken the
// moment a delivery for it commits, in this process or in another.
#include "app/delivery/device_channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/alerts/alert_store.h"
#include "app/api/frame.h"
#include "app/api/service.h"
#include "app/audit/audit_log.h"
#include "app/delivery/delivery_queue.h"
#include "app/delivery/device_channel_routes.h"
#include "app/delivery/device_routes.h"
#include "app/identity/identity.h"
#include "app/identity/session_store.h"
#include "app/observability/server_metrics.h"
#include "core/ids.h"
#include "core/json.h"
#include "http/server.h"
#include "support/api.h"
#include "support/database.h"
#include "support/messages.h"
#include "support/test_app.h"

namespace ravenly {
namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using Headers = std::map<std::string, std::string>;
using test::expect;
using test::HttpClient;
using test::HttpResponse;
using test::str;

constexpr const char* kWorkspace = "ws_main";
constexpr const char* kSource = "src_main";
// This and the next two texts are compared exactly with the server's answers and timeline details,
// so they must match character for character, mixed scripts included.
const std::string kReceiptKind = "Receipt kind: received или displayed";
const std::string kReceivedFirst = "received receipt required before displayed";
const std::string kHandOver = "Payload handed to connection; receipt pending";

// Waits (bounded) for something another thread makes true; for the
// channel's real-time keep-alive, never to make stored time pass.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  // A steady clock, so an adjustment of the system time cannot stretch or cut the wait.
  auto end = std::chrono::steady_clock::now() + limit;
  // The condition is checked before the deadline, so it is evaluated at least once, even with a
  // limit of zero.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A device's end of the socket. Reads run only inside next()/ended(), so a
// client that is not asked to read neither reads nor answers pings.
class DeviceSocketClient {
 public:
  // Connects and upgrades synchronously. A refused upgrade does not throw: its error goes to `ec`,
  // and the status and body of the answer are kept for the test to inspect. A failed TCP connect
  // does throw.
  DeviceSocketClient(unsigned short port, const std::string& token, Headers extra = {})
      : ws_(ioc_) {
    ws_.next_layer().connect({net::ip::make_address("127.0.0.1"), port});
    // Has to be set before the handshake, whose request it fills in. It captures copies because
    // the stream keeps the callable after the constructor has returned.
    ws_.set_option(websocket::stream_base::decorator([token, extra](websocket::request_type& req) {
      // With an empty token no Authorization header is sent at all, which is how the tests act as
      // a caller who is not signed in.
      if (!token.empty()) req.set(beast::http::field::authorization, "Bearer " + token);
      for (const auto& [name, value] : extra) req.set(name, value);
    }));
    websocket::response_type res;
    beast::error_code ec;
    ws_.handshake(res, "127.0.0.1:" + std::to_string(port), "/v1/ws", ec);
    status_ = res.result_int();
    body_ = res.body();
    open_ = !ec;
  }

  bool open() const { return open_; }
  int status() const { return status_; }  // of the upgrade answer
  const std::string& body() const { return body_; }
  // Raw access for what the wrapper does not offer: binary messages, pings and watching control
  // frames.
  websocket::stream<net::ip::tcp::socket>& ws() { return ws_; }

  // The next message, or nothing when none came within `limit` or the
  // connection ended.
  std::optional<std::string> next(std::chrono::milliseconds limit = 5s) {
    // Checks the queue before it touches the socket, so a message read during an earlier ended()
    // is returned at once, even if the connection has closed since.
    pump(limit, [this] { return !messages_.empty(); });
    if (messages_.empty()) return std::nullopt;
    std::string out = std::move(messages_.front());
    messages_.pop_front();
    return out;
  }

  // Whether the server ended the connection within `limit` (reading, and so
  // answering pings, meanwhile).
  bool ended(std::chrono::milliseconds limit = 5s) {
    // The condition never holds, so this returns early only when the connection ends. Every
    // expected "still open" therefore costs the full limit. Messages read meanwhile stay queued
    // for next().
    pump(limit, [] { return false; });
    return end_.has_value();
  }
  // The close frame the server sent, if any.
  websocket::close_reason closeReason() const { return ws_.reason(); }

  void sendText(const std::string& text) { ws_.write(net::buffer(text)); }

 private:
  // Runs the io_context on the test's own thread, one handler at a time, and looks at the
  // condition again after each. Reading a message can take several handlers, so a single run would
  // not be enough.
  void pump(std::chrono::milliseconds limit, const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && !end_ && std::chrono::steady_clock::now() < deadline) {
      // Beast allows one outstanding read per stream. When an earlier call ran out of time its
      // read is still pending, and it is continued here instead of started twice.
      if (!reading_) read();
      // A context that ran out of work is stopped, and running it again would return at once
      // without this restart.
      ioc_.restart();
      ioc_.run_one_until(deadline);
    }
  }

  void read() {
    reading_ = true;
    ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
      reading_ = false;
      if (ec) {
        // A close frame and a broken connection both arrive here as an error. Once end_ is set,
        // pump() starts no further read.
        end_ = ec;
        return;
      }
      messages_.push_back(beast::buffers_to_string(buffer_.data()));
      // The next read appends to the buffer, so without this it would yield the old message and
      // the new one joined together.
      buffer_.consume(buffer_.size());
    });
  }

  // Declared before ws_, which is built on it and must be destroyed first.
  net::io_context ioc_;
  websocket::stream<net::ip::tcp::socket> ws_;
  beast::flat_buffer buffer_;
  std::deque<std::string> messages_;
  bool reading_ = false;
  std::optional<beast::error_code> end_;
  bool open_ = false;
  int status_ = 0;
  std::string body_;
};

// What pairing hands out. The token is the bearer credential of the device's HTTP calls and of its
// socket.
struct Device {
  std::string id;
  std::string token;
};

// A server with the device routes and the channel, over a fresh database
// holding one workspace, its source and two responders with browser sessions.
class ChannelTest : public test::DatabaseTest {
 protected:
  // Ticks only when a test calls tick(): each step is then the test's own.
  virtual ChannelOptions channelOptions() {
    // listenURL points at the test's own database, so the channel also hears of commits made by a
    // queue it is not attached to. The polling test reads the metrics back.
    return ChannelOptions{.tick = 1h, .listenURL = database().url(), .metrics = &metrics_};
  }

  void SetUp() override {
    test::DatabaseTest::SetUp();
    // The base SetUp may skip the test without ending this function. server_ then stays null,
    // which TearDown allows for.
    if (IsSkipped()) return;
    sql("INSERT INTO workspaces (id, name) VALUES ($1, 'Ops')", kWorkspace);
    sql("INSERT INTO sources (id, workspace_id, name, kind, token_hash, token_hint) "
        "VALUES ($1, $2, 'Prod', 'generic', $3, 'hint')",
        kSource, kWorkspace, hash(kSource));
    for (const char* user : {"alice", "bob"}) {
      sql("INSERT INTO users (id, workspace_id, email, name, role) "
          "VALUES ($1, $2, $1 || '@example.com', $1, 'responder')",
          user, kWorkspace);
      // The database gets the hash of the token; the raw value is kept in browser_ for use in
      // requests.
      std::string token = newID("ses_");
      db::Autocommit db(pool(), Context());
      SessionStore::create(db, hash(token), kWorkspace, user);
      browser_[user] = token;
    }

    config_ = test::testConfig();
    identity_ = std::make_unique<Identity>(pool(), config_, SystemClock::instance());
    routes_ = std::make_unique<ApiRoutes>(api_->router(), *identity_);
    audit_ = std::make_unique<AuditLog>(pool());
    devices_ = std::make_unique<DeviceRoutes>(pool(), config_, *audit_, PushProviders{});
    // channelOptions() is virtual and is called from here, not from a constructor, so the override
    // in KeepAliveTest takes effect.
    channel_ = std::make_unique<DeviceChannel>(pool(), channelOptions());
    channelRoutes_ = std::make_unique<DeviceChannelRoutes>(pool(), *channel_);
    // Attached to the channel, so a commit through this queue can wake sockets directly; the null
    // is the phone pager, which is not used here.
    queue_ = std::make_unique<DeliveryQueue>(SystemClock::instance(), nullptr, channel_.get());
    // The routes are registered before the server starts listening, so no request can find the
    // router half filled.
    devices_->registerRoutes(*routes_);
    channelRoutes_->registerRoutes(*routes_);
    http::ServerOptions options;
    // Port 0 lets the system pick a free port, so test runs do not collide; clients ask
    // server_->port() for the real one.
    options.listen = "127.0.0.1:0";
    options.ioThreads = 1;
    options.databaseThreads = 4;
    server_ = std::make_unique<http::Server>(options, api_);
    server_->listen();
    server_->start();
  }

  void TearDown() override {
    // Stops the server while the channel, the routes and the database still exist, since its
    // threads call into them. The pointer is null when SetUp was skipped.
    if (server_) server_->shutdown(std::chrono::steady_clock::now() + 5s);
    server_.reset();
  }

  template <class... Args>
  db::Result sql(std::string_view query, const Args&... args) {
    return pool().exec(Context(), query, args...);
  }

  // A new client for each request, so no credential or connection carries over from one caller to
  // another.
  HttpClient client() { return HttpClient(server_->port()); }

  HttpResponse call(const std::string& method, const std::string& target, const std::string& token,
                    const std::string& body = {}) {
    Headers headers;
    if (!token.empty()) headers["Authorization"] = "Bearer " + token;
    return client().request(method, target, body, headers);
  }

  // Goes through the real pairing: the user's browser session obtains a code, and the code is then
  // exchanged, without any token, for the device's id and token. Calling it twice for one user
  // gives two separate devices.
  Device pair(const std::string& user) {
    auto code = str(expect(201, call("POST", "/v1/pairing", browser_[user])).json().at("code"));
    auto paired =
        expect(201, call("POST", "/v1/devices/pair", "",
                         json::serialize(json::object{{"code", code}, {"name", "Phone"}})))
            .json();
    return {str(paired.at("device_id")), str(paired.at("token"))};
  }

  // An open socket of the device, once the channel holds it.
  std::unique_ptr<DeviceSocketClient> connect(const Device& device) {
    // The client can see its handshake finish before the channel has registered the socket. The
    // count is taken first and must then rise, so that a page or tick straight after connect()
    // finds the device.
    std::size_t before = channel_->connected();
    auto socket = std::make_unique<DeviceSocketClient>(server_->port(), device.token);
    EXPECT_TRUE(socket->open()) << socket->status() << " " << socket->body();
    EXPECT_TRUE(eventually([&] { return channel_->connected() > before; }));
    return socket;
  }

  // A firing alert at revision 1, stored, not yet paged.
  Alert newAlert(const std::string& notificationSeverity = "critical") {
    Alert alert;
    alert.id = newID("alt_");
    alert.source_id = kSource;
    alert.source_name = "Prod";
    alert.fingerprint = alert.id;
    alert.state = AlertState::Firing;
    alert.severity = "critical";
    alert.notification_severity = notificationSeverity;
    alert.title = "Disk full";
    alert.count = 1;
    alert.revision = 1;
    // Real time, because these tests set and compare due times with the database's now().
    alert.created_at = alert.starts_at = alert.last_seen = SystemClock::instance().now();
    db::Tx tx(pool(), Context());
    saveAlert(tx, kWorkspace, alert);
    tx.commit();
    return alert;
  }

  // Pages `users` for the alert through `queue` (this process's queue by
  // default) and commits.
  void page(const Alert& alert, std::initializer_list<std::string> users,
            DeliveryQueue* queue = nullptr) {
    PageTargets targets;
    // Due immediately; tests that need a later time change next_attempt in the table afterwards.
    for (const auto& user : users) targets[user] = SystemClock::instance().now();
    db::Tx tx(pool(), Context());
    (queue ? queue : queue_.get())->enqueue(tx, kWorkspace, PageRequest{targets, true, {}}, alert);
    // The wake-up belongs to the commit: until then the socket hears nothing, and after a rollback
    // it never does.
    tx.commit();
  }

  void tick() { channel_->tick(Context()); }

  // Makes the device's handed-over deliveries due again, as 15 seconds
  // without a receipt would.
  void expireHandOvers(const Device& device) {
    // Touches only rows that were handed over and not confirmed. A received or displayed delivery
    // no longer has this status and stays as it is.
    sql("UPDATE deliveries SET next_attempt = now() - interval '1 second' "
        "WHERE device_id = $1 AND status = 'dispatched'",
        device.id);
  }

  // The device's timeline entries of an alert as "kind/actor/detail".
  std::vector<std::string> timelineOf(const Alert& alert, const Device& device) {
    // Filtering by device leaves out the queue's own "queued" entries, which carry no device.
    auto r =
        sql("SELECT kind || '/' || actor || '/' || detail FROM timeline "
            "WHERE alert_id = $1 AND device_id = $2 ORDER BY id",
            alert.id, device.id);
    std::vector<std::string> out;
    for (int i = 0; i < r.rows(); ++i) out.push_back(r.text(i, 0));
    return out;
  }

  HttpResponse receipt(const Device& device, const std::string& id, const std::string& kind) {
    return call("POST", "/v1/receipts", device.token,
                json::serialize(json::object{{"delivery_id", id}, {"kind", kind}}));
  }

  Config config_;
  std::map<std::string, std::string> browser_;
  std::shared_ptr<ApiService> api_ = std::make_shared<ApiService>();
  std::unique_ptr<Identity> identity_;
  std::unique_ptr<ApiRoutes> routes_;
  std::unique_ptr<AuditLog> audit_;
  std::unique_ptr<DeviceRoutes> devices_;
  ServerMetrics metrics_{"test"};  // outlives the channel that counts into it
  // Declared after metrics_ and before the routes, the queue and the server that refer to it, so
  // it is destroyed after them and before the metrics.
  std::unique_ptr<DeviceChannel> channel_;
  std::unique_ptr<DeviceChannelRoutes> channelRoutes_;
  std::unique_ptr<DeliveryQueue> queue_;
  std::unique_ptr<http::Server> server_;
};

// Follows one delivery from commit to display: handed over on the socket, confirmed twice over
// HTTP, then checked in the row, in the timeline and against another hand-over.
TEST_F(ChannelTest, APageReachesTheSocketAndItsReceiptsTheTimeline) {
  Device phone = pair("alice");
  auto socket = connect(phone);
  Alert alert = newAlert();
  page(alert, {"alice"});  // woken by the commit: no tick runs

  auto message = socket->next();
  ASSERT_TRUE(message);
  json::value payload = json::parse(*message);
  std::string id = str(payload.at("id"));
  EXPECT_EQ(payload.at("alert_id"), json::value(alert.id));
  EXPECT_EQ(payload.at("revision"), json::value(1));
  EXPECT_EQ(payload.at("audible"), json::value(true));
  EXPECT_EQ(payload.at("superseded"), json::value(false));
  EXPECT_EQ(payload.at("alert").at("title"), json::value("Disk full"));
  EXPECT_EQ(sql("SELECT status, attempts FROM deliveries WHERE id = $1", id).text(0, 0),
            "dispatched");

  // The order matters: a displayed receipt before the received one is refused with 400.
  expect(200, receipt(phone, id, "received"));
  expect(200, receipt(phone, id, "displayed"));
  // Repeating either receipt succeeds and writes nothing.
  expect(200, receipt(phone, id, "received"));
  expect(200, receipt(phone, id, "displayed"));
  // Four receipts were sent, but only the first of each kind left an entry.
  EXPECT_EQ(timelineOf(alert, phone),
            (std::vector<std::string>{"dispatched/websocket/" + kHandOver,
                                      "received/device/Client receipt",
                                      "displayed/device/Client receipt"}));
  auto row =
      sql("SELECT status, received_at IS NOT NULL, displayed_at IS NOT NULL FROM deliveries "
          "WHERE id = $1",
          id);
  // The late repeat of "received" did not move the status back from "displayed".
  EXPECT_EQ(row.text(0, 0), "displayed");
  EXPECT_TRUE(row.boolean(0, 1));
  EXPECT_TRUE(row.boolean(0, 2));

  // Received: never handed over again.
  expireHandOvers(phone);
  // expireHandOvers() matched nothing, as the status is no longer "dispatched". This makes the row
  // due whatever its status, so only the receipt can keep it from being sent again.
  sql("UPDATE deliveries SET next_attempt = now() - interval '1 second' WHERE id = $1", id);
  tick();
  EXPECT_FALSE(socket->next(300ms));
}

TEST_F(ChannelTest, AnUnconfirmedPayloadIsHandedOverAgainAfterFifteenSeconds) {
  Device phone = pair("alice");
  auto socket = connect(phone);
  Alert alert = newAlert();
  page(alert, {"alice"});
  auto first = socket->next();
  ASSERT_TRUE(first);
  // The retry time is 15 seconds after the hand-over. Testing for more than 14 leaves a second for
  // the time between the hand-over and this query.
  auto row =
      sql("SELECT attempts, next_attempt - now() > interval '14 seconds' FROM deliveries "
          "WHERE alert_id = $1",
          alert.id);
  EXPECT_EQ(row.int64(0, 0), 1);
  EXPECT_TRUE(row.boolean(0, 1));

  // Not yet due: a tick hands over nothing.
  tick();
  EXPECT_FALSE(socket->next(300ms));

  expireHandOvers(phone);
  tick();
  auto again = socket->next();
  ASSERT_TRUE(again);
  // The same delivery with the same id, so a device can recognise the repeat.
  EXPECT_EQ(json::parse(*again), json::parse(*first));
  // The counter rises with each hand-over, while the timeline records just the first.
  EXPECT_EQ(sql("SELECT attempts FROM deliveries WHERE alert_id = $1", alert.id).int64(0, 0), 2);
  // Only the first hand-over is in the timeline.
  EXPECT_EQ(timelineOf(alert, phone),
            (std::vector<std::string>{"dispatched/websocket/" + kHandOver}));
}

TEST_F(ChannelTest, SixtyDueDeliveriesArriveAsFiftyThenTenInQueueOrder) {
  Device phone = pair("alice");
  Alert alert = newAlert();
  // Revisions 1..60 of one alert, priorities 2, 1, 0 in turn, older first.
  sql(R"sql(
INSERT INTO deliveries (id, workspace_id, alert_id, device_id, revision, priority, payload,
                        created_at, next_attempt)
SELECT 'del_' || lpad(r::text, 3, '0'), $1, $2, $3, r, (r - 1) % 3,
       jsonb_build_object('id', 'del_' || lpad(r::text, 3, '0')),
       now() - interval '1 hour' + r * interval '1 second', now() - interval '1 minute'
  FROM generate_series(1, 60) AS r)sql",
      kWorkspace, alert.id, phone.id);
  // Priority is (r - 1) % 3, so 0 goes to revisions 1, 4, ... 58, 1 to 2, 5, ... 59 and 2 to 3, 6,
  // ... 60, twenty each. All rows share one next_attempt, so within a priority the order comes
  // from created_at: del_001, del_004 and so on.
  std::vector<std::string> expected;
  for (int priority : {0, 1, 2}) {
    for (int r = 1; r <= 60; ++r) {
      if ((r - 1) % 3 == priority) {
        // Pads to three digits like the lpad in the query: 7 gives del_007 and 42 gives del_042.
        expected.push_back("del_" + std::string(r < 10 ? "00" : "0") + std::to_string(r));
      }
    }
  }

  auto socket = connect(phone);  // the first cycle claims at once
  std::vector<std::string> received;
  for (int i = 0; i < 50; ++i) {
    auto message = socket->next();
    ASSERT_TRUE(message) << "after " << i;
    received.push_back(str(json::parse(*message).at("id")));
  }
  // The first fifty are all twenty of priority 0, all twenty of priority 1 and the ten oldest of
  // priority 2, del_003 to del_030.
  EXPECT_EQ(received, std::vector<std::string>(expected.begin(), expected.begin() + 50));
  // del_033 to del_060 have not been claimed: the limit applies to claiming, not just to sending.
  EXPECT_EQ(sql("SELECT count(*) FROM deliveries WHERE attempts = 0").int64(0, 0), 10);

  tick();  // the next cycle takes the rest
  for (int i = 0; i < 10; ++i) {
    auto message = socket->next();
    ASSERT_TRUE(message) << "after " << 50 + i;
    received.push_back(str(json::parse(*message).at("id")));
  }
  EXPECT_EQ(received, expected);
  EXPECT_FALSE(socket->next(200ms));
}

TEST_F(ChannelTest, PollingHandsOverWhatTheSocketWould) {
  // Two devices of one user get the same pages: one polls, one listens.
  Device polled = pair("alice");
  Device listening = pair("alice");
  std::vector<Alert> alerts{newAlert("info"), newAlert("critical"), newAlert("warning")};
  for (const auto& alert : alerts) page(alert, {"alice"});

  // Polling claims only the polling device's rows, so the other device still finds all three when
  // it connects.
  auto poll = call("GET", "/v1/deliveries", polled.token);
  expect(200, poll);
  auto socket = connect(listening);
  // Leaves out the delivery id, which differs per device, and compares which alert and revision
  // came in which place.
  auto key = [](const json::value& d) {
    return str(d.at("alert_id")) + "@" + std::to_string(d.at("revision").as_int64());
  };
  std::vector<std::string> viaPoll;
  // Kept in a variable because as_array() refers into it; iterating over the temporary directly
  // would leave the loop with a dangling reference.
  json::value polledList = poll.json();
  for (const auto& d : polledList.as_array()) viaPoll.push_back(key(d));
  std::vector<std::string> viaSocket;
  for (std::size_t i = 0; i < alerts.size(); ++i) {
    auto message = socket->next();
    ASSERT_TRUE(message);
    viaSocket.push_back(key(json::parse(*message)));
  }
  EXPECT_EQ(viaPoll, viaSocket);
  // The critical alert was created second, so it leads because of its priority and not its age.
  EXPECT_EQ(viaPoll.front(), alerts[1].id + "@1") << "critical first";
  std::string counted = metrics_.exposition();
  // Three alerts, each handed over once per channel.
  for (const char* line : {"ravenly_deliveries_handed_over_total{channel=\"poll\"} 3",
                           "ravenly_deliveries_handed_over_total{channel=\"websocket\"} 3"}) {
    EXPECT_NE(counted.find(line), std::string::npos) << line << "\n" << counted;
  }
  EXPECT_EQ(timelineOf(alerts[0], polled),
            (std::vector<std::string>{"dispatched/https/" + kHandOver}));

  // Nothing due: an empty list, and the device still counts as seen.
  sql("UPDATE devices SET last_seen = NULL WHERE id = $1", polled.id);
  auto empty = expect(200, call("GET", "/v1/deliveries", polled.token));
  EXPECT_EQ(empty.json(), json::value(json::array{}));
  EXPECT_FALSE(sql("SELECT last_seen IS NULL FROM devices WHERE id = $1", polled.id).boolean(0, 0));
}

TEST_F(ChannelTest, TheTickStampsConnectedDevicesAsSeen) {
  Device phone = pair("alice");
  auto socket = connect(phone);
  // Cleared after connecting, since connecting may stamp the device too; a value found afterwards
  // must come from the tick.
  sql("UPDATE devices SET last_seen = NULL");
  tick();
  EXPECT_FALSE(sql("SELECT last_seen IS NULL FROM devices WHERE id = $1", phone.id).boolean(0, 0));
}

TEST_F(ChannelTest, AnEarlierDeliveryIsReadWithoutBeingClaimed) {
  Device phone = pair("alice");
  Device other = pair("bob");
  Alert alert = newAlert();
  page(alert, {"alice"});
  // Read while the alert has a single delivery; once revision 2 is paged, the query needs the
  // revision as well.
  std::string first = sql("SELECT id FROM deliveries WHERE alert_id = $1", alert.id).text(0, 0);
  alert.revision = 2;
  {
    db::Tx tx(pool(), Context());
    saveAlert(tx, kWorkspace, alert);
    tx.commit();
  }
  page(alert, {"alice"});  // supersedes the first
  // Quiet hours: the new one is not due for an hour.
  sql("UPDATE deliveries SET next_attempt = now() + interval '1 hour' WHERE revision = 2");
  std::string second =
      sql("SELECT id FROM deliveries WHERE alert_id = $1 AND revision = 2", alert.id).text(0, 0);

  auto old = expect(200, call("GET", "/v1/deliveries/" + first, phone.token)).json();
  EXPECT_EQ(old.at("id"), json::value(first));
  // The stored payload is returned with its superseded state, so a device opening an old page
  // learns that it is out of date and must not sound.
  EXPECT_EQ(old.at("superseded"), json::value(true));
  EXPECT_EQ(old.at("audible"), json::value(false));
  auto held = expect(200, call("GET", "/v1/deliveries/" + second, phone.token)).json();
  EXPECT_EQ(held.at("audible"), json::value(true));
  EXPECT_EQ(held.at("superseded"), json::value(false));
  // Reading by id counted as a hand-over for neither delivery. The polls and the socket below
  // would raise this counter.
  EXPECT_EQ(sql("SELECT sum(attempts) FROM deliveries").int64(0, 0), 0);

  // Held back by quiet hours: neither a poll nor the socket hands it over.
  EXPECT_EQ(expect(200, call("GET", "/v1/deliveries", phone.token)).json(),
            json::value(json::array{}));
  // Connecting runs a first cycle and tick() a second; the delivery is due in an hour, so neither
  // may send it.
  auto socket = connect(phone);
  tick();
  EXPECT_FALSE(socket->next(300ms));

  // Another device's delivery, an unknown id.
  for (const auto& [token, id] : std::vector<std::pair<std::string, std::string>>{
           {other.token, first}, {phone.token, "del_missing"}}) {
    // Both cases get the same status and text, so the answer does not tell a device whether an id
    // exists for somebody else.
    auto r = call("GET", "/v1/deliveries/" + id, token);
    EXPECT_EQ(r.status, 404) << id;
    EXPECT_EQ(r.error(), test::kNotFound);
  }
}

TEST_F(ChannelTest, ReceiptsAreCheckedBeforeAnythingIsWritten) {
  Device phone = pair("alice");
  Device other = pair("bob");
  Alert alert = newAlert();
  page(alert, {"alice"});
  std::string id = sql("SELECT id FROM deliveries").text(0, 0);

  // The same valid body gives 404 from another user's device, 403 from a browser session and 401
  // without a token, so those refusals depend on the caller alone. "Received" fails because kinds
  // are case-sensitive.
  struct Case {
    std::string token;
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {phone.token, R"({"delivery_id":")" + id + R"(","kind":"displayed"})", 400, kReceivedFirst},
      {phone.token, R"({"delivery_id":")" + id + R"(","kind":"Received"})", 400, kReceiptKind},
      {phone.token, R"({"delivery_id":")" + id + R"("})", 400, kReceiptKind},
      {phone.token, R"({"delivery_id":"del_missing","kind":"received"})", 404, test::kNotFound},
      {other.token, R"({"delivery_id":")" + id + R"(","kind":"received"})", 404, test::kNotFound},
      {phone.token, "[]", 400, test::kBadJSON},
      {browser_["alice"], R"({"delivery_id":")" + id + R"(","kind":"received"})", 403,
       test::kForbidden},
      {"", R"({"delivery_id":")" + id + R"(","kind":"received"})", 401, test::kSignIn},
  };
  for (const auto& c : cases) {
    auto r = call("POST", "/v1/receipts", c.token, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.error(), c.error) << c.body;
  }
  // Checked after all the refusals together: none of them may have stamped the row or written to
  // the timeline.
  EXPECT_EQ(sql("SELECT count(*) FROM deliveries WHERE received_at IS NOT NULL").int64(0, 0), 0);
  EXPECT_TRUE(timelineOf(alert, phone).empty());

  // A superseded delivery still takes its "received" receipt.
  sql("UPDATE deliveries SET superseded = true");
  expect(200, receipt(phone, id, "received"));
  EXPECT_EQ(timelineOf(alert, phone), (std::vector<std::string>{"received/device/Client receipt"}));

  // The other routes of the channel are a device's only.
  for (const std::string& target : {std::string("/v1/deliveries"), "/v1/deliveries/" + id}) {
    EXPECT_EQ(call("GET", target, browser_["alice"]).status, 403) << target;
    EXPECT_EQ(call("GET", target, "").status, 401) << target;
  }
}

TEST_F(ChannelTest, UpgradesAreRefusedBeforeTheyComplete) {
  Device phone = pair("alice");
  Device revoked = pair("alice");
  expect(200, call("DELETE", "/v1/devices/" + revoked.id, browser_["alice"]));
  // Includes the port, because the origin has to match that too: the same address with port 1 is
  // refused.
  std::string host = "127.0.0.1:" + std::to_string(server_->port());

  struct Case {
    std::string name;
    std::string token;
    Headers headers;
    int status;
  } cases[] = {
      {"wrong token", "ses_wrong", {}, 401},
      {"revoked device", revoked.token, {}, 401},
      {"no token", "", {}, 401},
      {"browser session", browser_["alice"], {}, 403},
      {"another site", phone.token, {{"Origin", "https://evil.example"}}, 403},
      {"another port", phone.token, {{"Origin", "http://127.0.0.1:1"}}, 403},
      {"opaque origin", phone.token, {{"Origin", "null"}}, 403},
      {"same host in capitals", phone.token, {{"Origin", "HTTP://" + host}}, 101},
      {"no origin", phone.token, {}, 101},
  };
  for (const auto& c : cases) {
    DeviceSocketClient socket(server_->port(), c.token, c.headers);
    // The status comes from the upgrade answer itself, so a refused device never gets an open
    // socket that is closed later.
    EXPECT_EQ(socket.status(), c.status) << c.name;
    EXPECT_EQ(socket.open(), c.status == 101) << c.name;
  }
  // A plain GET is no WebSocket.
  auto plain = call("GET", "/v1/ws", phone.token);
  // 426 is "Upgrade Required": the device is authenticated, but the request asks for no WebSocket.
  EXPECT_EQ(plain.status, 426);
}

TEST_F(ChannelTest, RevokingTheDeviceClosesItsSocketWith1008) {
  Device phone = pair("alice");
  // A second device of the same user, to show that revoking one device leaves the user's others
  // connected.
  Device kept = pair("alice");
  auto socket = connect(phone);
  auto other = connect(kept);
  expect(200, call("DELETE", "/v1/devices/" + phone.id, browser_["alice"]));
  // The channel's own cycle is an hour away, so the test runs one for the revocation to be
  // noticed.
  tick();
  ASSERT_TRUE(socket->ended());
  EXPECT_EQ(socket->closeReason().code, 1008);
  EXPECT_EQ(socket->closeReason().reason.c_str(), std::string("Device access revoked"));
  EXPECT_FALSE(other->ended(200ms));

  // A disabled user's sessions end the same way.
  sql("UPDATE users SET disabled = true WHERE id = 'alice'");
  // Nothing about the device changed, only its owner, and the cycle must still close the socket.
  tick();
  ASSERT_TRUE(other->ended());
  EXPECT_EQ(other->closeReason().code, 1008);
}

TEST_F(ChannelTest, DataFromTheDeviceEndsItsSocketAndNoOneElses) {
  Device good = pair("alice");
  auto bystander = connect(good);
  // Each case breaks the rule that a device only listens: confirmations go over HTTP, never
  // through the socket.
  struct Case {
    std::string name;
    std::function<void(DeviceSocketClient&)> misbehave;
  } cases[] = {
      {"text message", [](DeviceSocketClient& s) { s.sendText("hello"); }},
      {"binary message",
       [](DeviceSocketClient& s) {
         s.ws().binary(true);
         s.ws().write(net::buffer(std::string("\x01\x02", 2)));
       }},
      {"oversized frame", [](DeviceSocketClient& s) { s.sendText(std::string(70000, 'x')); }},
      {"storm of pings",
       [](DeviceSocketClient& s) {
         // The error code stops the loop as soon as the server has closed the connection; without
         // it, a ping on a closed stream would throw.
         beast::error_code ec;
         for (int i = 0; i < 60 && !ec; ++i) s.ws().ping({}, ec);
       }},
  };
  for (const auto& c : cases) {
    // A newly paired device each time, so no case starts with state left by the one before.
    Device bad = pair("bob");
    auto socket = connect(bad);
    c.misbehave(*socket);
    EXPECT_TRUE(socket->ended()) << c.name;
  }
  // Only the bystander is left. Waited for because the client can see its connection end before
  // the channel has updated the count.
  EXPECT_TRUE(eventually([&] { return channel_->connected() == 1; }));

  Alert alert = newAlert();
  page(alert, {"alice"});
  EXPECT_TRUE(bystander->next()) << "the well-behaved device is still served";
}

TEST_F(ChannelTest, ADeliveryWrittenByAnotherProcessWakesTheSocketAtOnce) {
  Device phone = pair("alice");
  auto socket = connect(phone);
  // PostgreSQL delivers a NOTIFY only to sessions already listening and keeps nothing for later
  // ones, so a page sent before this point could be missed.
  ASSERT_TRUE(eventually([&] { return channel_->listening(); }));
  // A queue that knows nothing of this channel: only the NOTIFY sent at its
  // commit can reach the socket before the next tick (an hour away).
  DeliveryQueue elsewhere(SystemClock::instance());
  Alert alert = newAlert();
  page(alert, {"alice"}, &elsewhere);
  auto message = socket->next();
  ASSERT_TRUE(message);
  EXPECT_EQ(json::parse(*message).at("alert_id"), json::value(alert.id));
}

TEST_F(ChannelTest, ARolledBackPageWakesNobody) {
  Device phone = pair("alice");
  auto socket = connect(phone);
  Alert alert = newAlert();
  {
    db::Tx tx(pool(), Context());
    // Uses the queue attached to the channel, so a wake-up sent at enqueue instead of at commit
    // would show here.
    queue_->enqueue(tx, kWorkspace,
                    PageRequest{{{"alice", SystemClock::instance().now()}}, true, {}}, alert);
    tx.rollback();
  }
  EXPECT_FALSE(socket->next(300ms));
  EXPECT_EQ(sql("SELECT count(*) FROM deliveries").int64(0, 0), 0);
}

// The keep-alive with its timings shortened.
class KeepAliveTest : public ChannelTest {
 protected:
  ChannelOptions channelOptions() override {
    // A ping after 150 ms and 150 ms to answer it mean that a silent device is dropped after
    // roughly 300 ms. The hour-long tick keeps the delivery cycle out of the way.
    return ChannelOptions{.tick = 1h, .pingAfter = 150ms, .pongTimeout = 150ms};
  }
};

TEST_F(KeepAliveTest, ADeviceIsPingedAndDroppedOnlyWhenItStopsAnswering) {
  Device answering = pair("alice");
  Device silent = pair("bob");
  auto alive = connect(answering);
  int pings = 0;
  // Beast answers pings by itself while a read is running; the callback only counts them.
  alive->ws().control_callback([&pings](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::ping) ++pings;
  });
  auto halfOpen = connect(silent);  // never reads, so never answers a ping

  // Reading answers each ping; the device outlives several rounds.
  EXPECT_FALSE(alive->ended(1200ms));
  // Up to about eight pings fit into 1200 ms; asking for three leaves room for a slow machine.
  EXPECT_GE(pings, 3);
  EXPECT_TRUE(eventually([&] { return channel_->connected() == 1; }))
      << "the silent device is dropped once its pong is overdue";
  // Only now does this client start to read, and it finds the connection already gone.
  EXPECT_TRUE(halfOpen->ended());
  EXPECT_EQ(halfOpen->closeReason().code, 0) << "dropped at once, without a closing handshake";

  Alert alert = newAlert();
  // After several ping rounds the surviving socket must still carry deliveries, not merely stay
  // open.
  page(alert, {"alice"});
  EXPECT_TRUE(alive->next());
}

// The channel as the App wires it: the route, and a page from another
// process reaching the socket.
TEST(DeviceChannelApp, TheAppServesTheChannel) {
  // There is no database fixture here, so the test has to check for a database itself.
  RAVENLY_REQUIRE_DATABASE();
  test::TestApp server;
  HttpClient http = server.client();
  auto installation = test::setUpInstallation(http);
  const std::string& userId = installation.userId;
  const std::string& workspace = installation.workspaceId;
  auto pool = [&]() -> db::Pool& { return server.pool(); };
  // The alert saved below names this source, which a new installation does not have.
  pool().exec(Context(),
              "INSERT INTO sources (id, workspace_id, name, kind, token_hash, token_hint) "
              "VALUES ('src_app', $1, 'Prod', 'generic', 'digest', 'hint')",
              workspace);

  // Only `http` gets the administrator's token; the pairing call below uses a separate client and
  // relies on the code alone.
  http.setBearer(installation.token);
  auto code = http.post("/v1/pairing", "");
  ASSERT_EQ(code.status, 201) << code.body;
  auto paired = server.client().post(
      "/v1/devices/pair",
      json::serialize(json::object{{"code", code.json().at("code")}, {"name", "Phone"}}));
  ASSERT_EQ(paired.status, 201) << paired.body;
  DeviceSocketClient socket(server.port(), str(paired.json().at("token")));
  ASSERT_TRUE(socket.open()) << socket.status() << " " << socket.body();

  Alert alert;
  alert.id = newID("alt_");
  alert.source_id = "src_app";
  alert.fingerprint = alert.id;
  alert.state = AlertState::Firing;
  alert.notification_severity = "critical";
  alert.revision = 1;
  alert.created_at = alert.starts_at = alert.last_seen = SystemClock::instance().now();
  // Not attached to the App's channel, so the App has to learn of this delivery through the
  // database.
  DeliveryQueue elsewhere(SystemClock::instance());
  {
    db::Tx tx(pool(), Context());
    saveAlert(tx, workspace, alert);
    elsewhere.enqueue(tx, workspace,
                      PageRequest{{{userId, SystemClock::instance().now()}}, true, {}}, alert);
    tx.commit();
  }
  // Waits up to five seconds, as the App uses its own channel settings and the test cannot force a
  // cycle.
  auto message = socket.next();
  ASSERT_TRUE(message);
  EXPECT_EQ(json::parse(*message).at("alert_id"), json::value(alert.id));
}

}  // namespace
}  // namespace ravenly
