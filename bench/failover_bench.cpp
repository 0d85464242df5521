// Fail-over and forwarding between local sites: three ravenly processes, each
// over its own database on the same PostgreSQL, joined into a cluster through
// the API, with the fail-over time at its minimum (5 seconds).
//   1. Forwarded writes: WRITES events (the same fingerprint, so each is one
//      deduplicating write) posted to the leader directly, then the same
//      number posted to a follower, which sends them on and waits for its
//      copy to catch up. Reports p50/p99 of both and the difference.
//   2. Fail-over: the leader is cut off from the others by its relay; the
//      third site posts an event every 100 ms. Reports the time from the cut
//      until both remaining sites name the new leader, and until the first
//      event that the third site forwarded to the new leader has been handed
//      to a device polling the new leader every 20 ms.
//   failover_bench [WRITES=300]
// RAVENLY_TEST_DATABASE_URL names the PostgreSQL superuser URL; every process
// and socket stays on 127.0.0.1.
#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "../tests/app/peering/cluster_site.h"

namespace json = boost::json;
using namespace ravenly::test;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

namespace {

double ms(SteadyClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[index];
}

std::string leaderOf(ClusterSite& site) { return site.text("SELECT leader_site FROM peer_self"); }

struct Source {
  std::string token;
};

HttpResponse postEvent(ClusterSite& site, const Source& source, const std::string& fingerprint) {
  return HttpClient(site.port())
      .post("/v1/events",
            json::serialize(
                json::object{{"title", "Disk full " + fingerprint}, {"fingerprint", fingerprint}}),
            {{"Authorization", "Bearer " + source.token}, {"Content-Type", "application/json"}});
}

std::vector<double> timeWrites(ClusterSite& site, const Source& source, int writes) {
  std::vector<double> out;
  out.reserve(static_cast<std::size_t>(writes));
  HttpClient client(site.port());
  std::string body = json::serialize(json::object{{"title", "Load"}, {"fingerprint", "steady"}});
  for (int i = 0; i < writes; ++i) {
    auto start = SteadyClock::now();
    HttpResponse r = client.post(
        "/v1/events", body,
        {{"Authorization", "Bearer " + source.token}, {"Content-Type", "application/json"}});
    out.push_back(ms(SteadyClock::now() - start));
    if (r.status != 202) throw std::runtime_error("event refused: " + r.body);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int writes = argc > 1 ? std::atoi(argv[1]) : 300;
  if (adminURL().empty()) {
    std::fprintf(stderr, "set RAVENLY_TEST_DATABASE_URL to a PostgreSQL superuser URL\n");
    return 2;
  }
  try {
    ClusterSite a("alpha", 10), b("bravo", 20), c("charlie", 30);
    joinPair(a, b);
    if (c.joinWith(a.issueJoinToken()).status != 202) throw std::runtime_error("join refused");
    c.adopt(a.admin());
    a.sql("UPDATE peer_cluster SET failover_seconds=5");
    bool ready = waitUntil(
        [&] {
          for (ClusterSite* s : {&a, &b, &c}) {
            if (s->state() != "active" || s->count("SELECT count(*) FROM peer_sites") != 3 ||
                s->count("SELECT failover_seconds FROM peer_cluster") != 5 ||
                leaderOf(*s) != "alpha") {
              return false;
            }
          }
          return true;
        },
        60s);
    if (!ready) throw std::runtime_error("the cluster did not settle on alpha");

    auto created =
        b.call("POST", "/v1/sources", json::object{{"name", "Bench"}, {"kind", "generic"}});
    if (created.status != 201) throw std::runtime_error("source: " + created.body);
    Source source{std::string(created.json().at("token").as_string())};
    auto code = b.call("POST", "/v1/pairing").json().at("code");
    auto paired = HttpClient(b.port()).post(
        "/v1/devices/pair", json::serialize(json::object{{"code", code}, {"name", "Phone"}}),
        {{"Content-Type", "application/json"}});
    if (paired.status != 201) throw std::runtime_error("pairing: " + paired.body);
    std::string device = std::string(paired.json().at("token").as_string());

    // 1. Forwarded writes against local ones (warm both paths first).
    timeWrites(a, source, 20);
    timeWrites(b, source, 20);
    std::vector<double> local = timeWrites(a, source, writes);
    std::vector<double> forwarded = timeWrites(b, source, writes);
    std::printf("writes: %d each\n", writes);
    std::printf("local on the leader:  p50 %.2f ms  p99 %.2f ms\n", percentile(local, 0.5),
                percentile(local, 0.99));
    std::printf("forwarded by a follower: p50 %.2f ms  p99 %.2f ms\n", percentile(forwarded, 0.5),
                percentile(forwarded, 0.99));
    std::printf("added by forwarding: p50 %.2f ms  p99 %.2f ms\n",
                percentile(forwarded, 0.5) - percentile(local, 0.5),
                percentile(forwarded, 0.99) - percentile(local, 0.99));

    // 2. Fail-over.
    auto cutAt = SteadyClock::now();
    a.proxy().cut();
    std::string viaNewLeader;
    SteadyClock::time_point elected{}, delivered{};
    int n = 0;
    auto nextEventAt = SteadyClock::now();
    while (delivered == SteadyClock::time_point{}) {
      auto now = SteadyClock::now();
      if (now - cutAt > 60s) throw std::runtime_error("no page through the new leader in 60 s");
      if (elected == SteadyClock::time_point{} && leaderOf(b) == "bravo" &&
          leaderOf(c) == "bravo") {
        elected = now;
      }
      if (viaNewLeader.empty() && now >= nextEventAt) {
        nextEventAt = now + 100ms;
        HttpResponse r = postEvent(c, source, "failover-" + std::to_string(++n));
        if (r.status == 202 && r.header("X-Ravenly-Site") == "bravo") {
          viaNewLeader = std::string(r.json().at("events").at(0).at("alert_id").as_string());
        }
      }
      if (!viaNewLeader.empty()) {
        HttpResponse due =
            HttpClient(b.port()).get("/v1/deliveries", {{"Authorization", "Bearer " + device}});
        if (due.status == 200) {
          json::value list = due.json();
          for (const auto& d : list.as_array()) {
            if (d.at("alert_id").as_string() == viaNewLeader) delivered = SteadyClock::now();
          }
        }
      }
      if (delivered == SteadyClock::time_point{}) std::this_thread::sleep_for(20ms);
    }
    std::printf("fail-over (F = 5 s): new leader on both sites after %.0f ms\n",
                elected == SteadyClock::time_point{} ? -1.0 : ms(elected - cutAt));
    std::printf("first page through the new leader delivered after %.0f ms (%d events posted)\n",
                ms(delivered - cutAt), n);
    a.proxy().restore();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "failover bench failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
