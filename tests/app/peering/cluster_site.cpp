/*
 * Runs a whole site of the cluster as a child process for tests, with its own database, port and
 * proxy, and drives it over HTTP and SQL. The constructor starts the process and returns once the
 * site reports ready; the destructor stops it. The site advertises its proxy's address, while the
 * test's own requests go straight to the port. An administrator must be set up or adopted before
 * calls that need a token. joinPair() puts these steps in order: set up and enable one site, let
 * the other join, then wait until both agree.
 */
#include "cluster_site.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <stdexcept>
#include <thread>

namespace ravenly::test {

namespace json = boost::json;
using namespace std::chrono_literals;

// The predicate runs at least once, even with a zero limit, and an exception from it counts as
// "not yet". The deadline is looked at only between attempts, so a slow predicate can overrun it.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    try {
      if (done()) return true;
    } catch (const std::exception&) {
      // A site that is restarting or copying may refuse for a moment.
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(100ms);
  }
}

// The proxy needs the port, so port_ must be initialised before proxy_.
ClusterSite::ClusterSite(std::string siteId, int priority)
    : siteId_(std::move(siteId)),
      priority_(priority),
      port_(freePort()),
      proxy_("127.0.0.1", port_) {
  start();
}

ClusterSite::~ClusterSite() {
  // Stopped before the database goes, so no connection holds it open.
  stop();
}

std::map<std::string, std::string> ClusterSite::environment() const {
  return {{"DATABASE_URL", database_.url()},
          {"LISTEN_ADDR", "127.0.0.1:" + std::to_string(port_)},
          {"PUBLIC_URL", proxy_.url()},
          {"BOOTSTRAP_TOKEN", kBootstrapToken},
          {"RAVENLY_PEER_ALLOW_HTTP", "true"},
          {"WEB_DIR", RAVENLY_SOURCE_DIR "/web/dist"},
          {"PATH", "/usr/bin:/bin"}};
}

// Does nothing while a process is held, so it can be called again without starting a second one.
void ClusterSite::start() {
  if (process_) return;
  process_ = std::make_unique<ChildProcess>(environment());
  bool ready = waitUntil(
      [&] {
        if (process_->wait(0ms)) throw std::runtime_error("site " + siteId_ + " exited");
        return HttpClient(port_).get("/readyz").status == 200;
      },
      60s);
  // The child's output goes into the exception, since the failing test has no other view of why
  // the site did not come up.
  if (!ready) {
    std::string log;
    for (const auto& line : process_->lines()) log += line + "\n";
    throw std::runtime_error("site " + siteId_ + " did not start:\n" + log);
  }
}

// Asks for an orderly exit and kills the process only after 30 seconds. Clearing process_ is what
// lets start() launch a new one.
void ClusterSite::stop() {
  if (!process_) return;
  process_->signal(SIGTERM);
  if (!process_->wait(30s)) process_->signal(SIGKILL);
  process_.reset();
}

// The database, port and proxy belong to this object and not to the process, so the site comes
// back with its data and address.
void ClusterSite::restart() {
  stop();
  start();
}

// The token is sent only once there is one, and a null body goes out as an empty string, not as
// "null".
HttpResponse ClusterSite::call(const std::string& method, const std::string& target,
                               const json::value& body) {
  HttpClient c(port_);
  if (!admin_.token.empty()) c.setBearer(admin_.token);
  return c.request(method, target, body.is_null() ? std::string() : json::serialize(body));
}

Installation ClusterSite::setUp(const Administrator& admin) {
  HttpClient c(port_);
  admin_ = setUpInstallation(c, admin);
  return admin_;
}

json::object ClusterSite::enable() {
  return expect(200, call("POST", "/v1/peering/enable",
                          json::object{{"site_id", siteId_},
                                       {"name", "Site " + siteId_},
                                       {"url", url()},
                                       {"priority", priority_}}))
      .json()
      .as_object();
}

std::string ClusterSite::issueJoinToken(int minutes) {
  json::object body;
  // Zero leaves the field out, so the server picks the lifetime.
  if (minutes) body["expires_in_minutes"] = minutes;
  return str(expect(201, call("POST", "/v1/peering/join-tokens", body)).json().at("token"));
}

// Sends no bearer token, as a joining site has no administrator yet; the bootstrap token goes in
// the body. The response is returned unchecked so that a test can also look at a refusal.
HttpResponse ClusterSite::joinWith(const std::string& token) {
  return HttpClient(port_).post("/v1/peering/join-cluster",
                                json::serialize(json::object{{"site_id", siteId_},
                                                             {"name", "Site " + siteId_},
                                                             {"url", url()},
                                                             {"priority", priority_},
                                                             {"bootstrap_token", kBootstrapToken},
                                                             {"join_token", token}}));
}

json::object ClusterSite::status() {
  return expect(200, call("GET", "/v1/peering")).json().as_object();
}

json::object ClusterSite::publicPeering() {
  auto answer = expect(200, HttpClient(port_).get("/v1/status")).json().as_object();
  return answer.at("peering").as_object();
}

std::int64_t ClusterSite::count(std::string_view query) { return sql(query).int64(0, 0); }

std::string ClusterSite::state() { return text("SELECT state FROM peer_self"); }

// Turns each row into JSON and looks at all its columns, so a key is found wherever it is stored.
// A match is "pk_" and 36 lowercase hex digits, 39 characters in all.
std::vector<std::string> ClusterSite::keysHeld() {
  auto rows =
      sql("SELECT DISTINCT e.value FROM (SELECT to_jsonb(s) AS j FROM peer_self s UNION ALL "
          "SELECT to_jsonb(c) FROM peer_cluster c) t, jsonb_each_text(t.j) e "
          "WHERE e.value ~ '^pk_[0-9a-f]{36}$' ORDER BY 1");
  std::vector<std::string> keys;
  for (int i = 0; i < rows.rows(); ++i) keys.push_back(rows.text(i, 0));
  return keys;
}

void joinPair(ClusterSite& a, ClusterSite& b) {
  a.setUp();
  a.enable();
  auto joined = b.joinWith(a.issueJoinToken());
  // An ASSERT here returns only from joinPair, so a caller that must not go on has to check for a
  // fatal failure.
  ASSERT_EQ(joined.status, 202) << joined.body;
  // b gets no setUp() of its own: after joining, it is called with a's administrator.
  b.adopt(a.admin());
  // The 202 only means that the join was accepted. It is complete when b is active and both
  // databases list two sites.
  bool active = waitUntil(
      [&] {
        return b.state() == "active" && b.count("SELECT count(*) FROM peer_sites") == 2 &&
               a.count("SELECT count(*) FROM peer_sites") == 2;
      },
      60s);
  ASSERT_TRUE(active) << "b is " << b.state() << ", progress "
                      << b.text("SELECT sync_progress FROM peer_self");
}

}  // namespace ravenly::test
