#pragma once
// One site of a test cluster: the ravenly binary as a child process over a
// database of its own, reached by the other sites only through a TcpProxy in
// front of it (its public URL is the proxy's), so a test can cut and restore
// the link while both processes keep running. The test itself talks to the
// process directly and reads or changes the site's database through a pool.
#include <boost/json.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "db/pool.h"
#include "support/api.h"
#include "support/database.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/tcp_proxy.h"

namespace ravenly::test {

// Polls `done` every 100 ms until it is true or `limit` passes; true when it
// became true. For conditions a real cluster reaches by itself.
bool waitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(30));

class ClusterSite {
 public:
  // Starts the process at once. `siteId` and `priority` are what enable()
  // and join() describe the site as.
  explicit ClusterSite(std::string siteId, int priority = 100);
  ~ClusterSite();
  ClusterSite(const ClusterSite&) = delete;
  ClusterSite& operator=(const ClusterSite&) = delete;

  const std::string& siteId() const { return siteId_; }
  int priority() const { return priority_; }
  // What the other sites use: the proxy in front of the process.
  std::string url() const { return proxy_.url(); }
  TcpProxy& proxy() { return proxy_; }
  unsigned short port() const { return port_; }
  ChildProcess& process() { return *process_; }

  // Stops the process with SIGTERM (waiting for its exit) and starts it again
  // on the same port and database; returns once it answers /readyz.
  void restart();
  void stop();
  void start();

  // A request straight to the process, signed in as the administrator when
  // one is known (setUp, or adopt after a join).
  HttpResponse call(const std::string& method, const std::string& target,
                    const boost::json::value& body = nullptr);

  // The first administrator through /v1/setup; remembers the session.
  Installation setUp(const Administrator& admin = {});
  // Uses an administrator session that exists on this site (a replicated one).
  void adopt(const Installation& admin) { admin_ = admin; }
  const Installation& admin() const { return admin_; }

  // POST /v1/peering/enable with this site's id, priority and URL.
  boost::json::object enable();
  // POST /v1/peering/join-tokens; the token text.
  std::string issueJoinToken(int minutes = 0);
  // POST /v1/peering/join-cluster on this (fresh) site with `token`.
  HttpResponse joinWith(const std::string& token);
  // GET /v1/peering as the administrator.
  boost::json::object status();
  // The public peering object of GET /v1/status.
  boost::json::object publicPeering();

  // Direct SQL on the site's database.
  db::Pool& pool() { return database_.pool(); }
  template <class... Args>
  db::Result sql(std::string_view query, const Args&... args) {
    return pool().exec(Context(), query, args...);
  }
  std::int64_t count(std::string_view query);
  template <class... Args>
  std::string text(std::string_view query, const Args&... args) {
    auto r = sql(query, args...);
    return r.empty() || r.isNull(0, 0) ? std::string() : r.text(0, 0);
  }
  // peer_self.state, '' when peering is off.
  std::string state();
  // This site's own peer key.
  std::string ownKey() { return text("SELECT key FROM peer_self"); }
  // The verifier of `key`, as the members hold it (SHA-256 in lowercase hex).
  std::string verifier(const std::string& key) {
    return text("SELECT encode(sha256(convert_to($1, 'UTF8')), 'hex')", key);
  }
  // Every value of this site's peering rows that has the form of a peer
  // key, whichever columns hold them.
  std::vector<std::string> keysHeld();

  static constexpr const char* kBootstrapToken = "test-bootstrap-token";

 private:
  std::map<std::string, std::string> environment() const;

  std::string siteId_;
  int priority_;
  TestDatabase database_;
  unsigned short port_;
  TcpProxy proxy_;
  std::unique_ptr<ChildProcess> process_;
  Installation admin_;
};

// Sets up a two-site cluster: `a` set up and enabled, `b` joined through a
// token of `a` and copied until both list each other and `b` is active. `b`
// adopts `a`'s administrator.
void joinPair(ClusterSite& a, ClusterSite& b);

}  // namespace ravenly::test
