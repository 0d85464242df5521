// Load driver for event acceptance: accepted events per second and latency
// of POST /v1/events, side by side with pgbench replaying, as one
// transaction per event, the statements the server issues for one accepted
// event (the ceiling this machine's PostgreSQL allows). Two workloads (every
// event a new problem; every event a repeat of one problem per source), each
// with 1 and 10 paired devices per recipient. Runs the real App and server in
// this process on 127.0.0.1 over a fresh database it creates and drops again.
//   intake_load ADMIN_DATABASE_URL [SECONDS_PER_PHASE=8] [CONNECTIONS=8]
// ADMIN_DATABASE_URL defaults to $RAVENLY_TEST_DATABASE_URL; pgbench comes
// from /usr/lib/postgresql/15/bin (or $PGBENCH).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <boost/url.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "core/config.h"
#include "core/ids.h"
#include "db/open.h"
#include "http/server.h"

namespace {

using namespace ravenly;
using Steady = std::chrono::steady_clock;

// Goes both into the server's config and into the body of POST /v1/setup; the two must match for
// the set-up request to create the workspace and its admin.
constexpr const char* kBootstrap = "bench-bootstrap-token";
// Never more than this many requests per phase, whatever the duration.
constexpr long kMaxRequestsPerPhase = 200000;
// Only printed in the heading. The device and recipient loops take their count from the users
// table, so adding a user in main means changing this number by hand.
constexpr int kRecipients = 2;  // the admin and one responder: both are paged

// One keep-alive HTTP/1.1 connection to the server on loopback.
class Connection {
 public:
  explicit Connection(unsigned short port) : port_(port) {}
  // Copying is deleted below because two objects holding the same descriptor would each close it
  // here.
  ~Connection() { close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Holds the body of the last complete response; a send that returns 0 leaves the earlier text in
  // place.
  const std::string& body() const { return body_; }

  // Returns the status, or 0 when the connection failed.
  int send(const std::string& request) {
    // A kept-alive socket may have been closed by the peer since the last request, which shows up
    // only when writing or reading. The second attempt then runs on a new connection. A refused
    // connect is not retried, and a caller timing send() measures both attempts together.
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (fd_ < 0 && !open()) return 0;
      if (writeAll(request)) {
        int status = readResponse();
        if (status > 0) return status;
      }
      // After a failed write or a cut-off response the stream position is unknown, so the socket
      // is dropped instead of reused; fd_ becomes -1 and the next attempt opens a new one.
      close();
    }
    return 0;
  }

 private:
  bool open() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    // Without this, Nagle's algorithm could hold back a small segment until an earlier one is
    // acknowledged, and that wait would be counted as server latency.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port_);
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
      close();
      return false;
    }
    // Bytes of a half-read response from the previous connection would otherwise be parsed as the
    // start of the first response on this one.
    buffer_.clear();
    return true;
  }
  // Can be called repeatedly: the destructor, a failed open() and send() all come here, and the -1
  // makes later calls do nothing. The :: picks the system call, as a plain close would call this
  // method again.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // write() may accept only part of the data on a socket, so the loop goes on from the first
  // unsent byte until the whole request is out.
  bool writeAll(const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Appends whatever one read() yields, which may be less than a response. End of stream (0)
  // counts as failure, since callers only ask for more while a response is incomplete.
  bool fill() {
    char chunk[8192];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  // Reads one response in two stages: until the blank line that ends the head, then until the
  // announced body length is there. Returns 0 if the connection ends first. Every byte of the
  // response must be consumed, or the next request on this connection would read the rest as its
  // answer.
  int readResponse() {
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return 0;
    }
    std::string head = buffer_.substr(0, end);
    // The status code follows the nine characters of "HTTP/1.1 ", so "HTTP/1.1 202 Accepted" gives
    // 202.
    int status = std::atoi(head.c_str() + 9);
    std::size_t length = 0;
    // Two spellings are tried because the search is case-sensitive. Both keys are 16 characters
    // long, which is the offset used to reach the digits; strtoul stops at the line end. With
    // neither present the length stays 0 and the body is empty.
    for (const char* key : {"Content-Length: ", "content-length: "}) {
      if (auto at = head.find(key); at != std::string::npos) {
        length = std::strtoul(head.c_str() + at + 16, nullptr, 10);
      }
    }
    // The 4 is the "\r\n\r\n" itself: with the head ending at 120 and a body of 50 bytes, the
    // buffer must hold 174 bytes.
    while (buffer_.size() < end + 4 + length) {
      if (!fill()) return 0;
    }
    body_ = buffer_.substr(end + 4, length);
    // Removes just this response; bytes already received beyond it stay for the next call.
    buffer_.erase(0, end + 4 + length);
    return status;
  }

  unsigned short port_;
  int fd_ = -1;
  // Received bytes not yet consumed by readResponse().
  std::string buffer_;
  std::string body_;
};

// Builds a complete request. `extra` is pasted between two header lines, so each header in it must
// end with "\r\n", as the ones from the headers lambda in main do. Content-Length counts the bytes
// of `body`, which must be exact for the server to find the next request on the connection.
std::string post(const std::string& path, const std::string& body, const std::string& extra = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n" + extra +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Serves both as one thread's private tally and as the sum over all threads; run() fills in
// `seconds` only for the sum.
struct Phase {
  long ok = 0;
  long failed = 0;
  double seconds = 0;
  // One entry per request, failed ones included, so the percentiles cover ok + failed while rate()
  // counts ok alone.
  std::vector<double> latenciesMs;

  double rate() const { return seconds > 0 ? ok / seconds : 0; }
  // Sorts the stored latencies in place, which is why report() takes a non-const Phase. The index
  // is p times the count, cut to the last element: of 200 values, p 0.99 reads index 198, and p
  // 1.0 would give 200 and is held at 199.
  double percentile(double p) {
    if (latenciesMs.empty()) return 0;
    std::sort(latenciesMs.begin(), latenciesMs.end());
    return latenciesMs[std::min(latenciesMs.size() - 1,
                                static_cast<std::size_t>(p * latenciesMs.size()))];
  }
};

// Runs `step(threadIndex, i)` on `threads` threads for `duration`; `step`
// returns whether the request succeeded.
Phase run(int threads, std::chrono::seconds duration, const std::function<bool(int, long)>& step) {
  // Each worker writes only to parts[t], and the vector is never resized while they run, so the
  // tallies need no lock. `parts` and `issued` are declared outside the block below because the
  // workers refer to them until they are joined.
  std::vector<Phase> parts(threads);
  std::atomic<long> issued{0};
  auto start = Steady::now();
  auto stop = start + duration;
  {
    // The jthreads join when this vector goes out of scope at the end of the block; only after
    // that may the parts be added up.
    std::vector<std::jthread> workers;
    for (int t = 0; t < threads; ++t) {
      // `t` is captured by value because the loop changes it while earlier threads are already
      // running.
      workers.emplace_back([&, t] {
        // The time is checked first, then a ticket is drawn from the counter shared by all
        // threads, so the request cap holds for the phase as a whole and not per thread. `i`
        // counts within one thread and starts at 0 in each.
        for (long i = 0; Steady::now() < stop && issued++ < kMaxRequestsPerPhase; ++i) {
          auto begin = Steady::now();
          bool ok = step(t, i);
          auto ms = std::chrono::duration<double, std::milli>(Steady::now() - begin).count();
          (ok ? parts[t].ok : parts[t].failed)++;
          parts[t].latenciesMs.push_back(ms);
        }
      });
    }
  }
  Phase total;
  // Measured after the join, so requests begun before `stop` and finished after it are covered by
  // the time as well as by the count. If the last answer comes at 8.02 s, the rate is divided by
  // 8.02, not 8.
  total.seconds = std::chrono::duration<double>(Steady::now() - start).count();
  for (auto& p : parts) {
    total.ok += p.ok;
    total.failed += p.failed;
    total.latenciesMs.insert(total.latenciesMs.end(), p.latenciesMs.begin(), p.latenciesMs.end());
  }
  return total;
}

// The column widths match those of the pgbench row printed in main, so the two lines of a workload
// can be compared directly.
void report(const std::string& name, Phase& p) {
  std::printf("%-44s %8.1f ev/s  p50 %6.2f ms  p99 %6.2f ms  (%ld ok, %ld failed)\n", name.c_str(),
              p.rate(), p.percentile(0.5), p.percentile(0.99), p.ok, p.failed);
  std::fflush(stdout);
}

// Swaps only the path and keeps user, host, port and query: a URL ending in
// /postgres?sslmode=disable becomes one ending in /ravenly_bench_intake_42?sslmode=disable.
std::string withDatabase(const std::string& url, const std::string& name) {
  boost::urls::url u(url);
  u.set_path("/" + name);
  return std::string(u.buffer());
}

// The statements the server issues for one accepted event without an event
// id, in order (checked against log_statement=all of a real run): the
// source lookup (on its own), then one transaction with the source lock,
// the replay and current-alert lookup, the routing reads (rules, active
// users), saveAlert, the timeline entry, the delivery targets, supersede
// and insert of the deliveries, the "queued" entry, and the source's
// last_seen. Parameters have the server's shapes: the alert document and
// the deliveries array are the ones the server wrote for the same workload.
// Ids are made unique per transaction from the client and a counter. (JSON
// literals carry a space after each colon: pgbench reads ":name" as a
// variable anywhere in a line.)
constexpr const char* kPgbenchScript = R"sql(\set seq :seq + 1
\set uid :client_id * 1000000000 + :seq
SELECT id, workspace_id, name, kind FROM sources WHERE token_hash = encode(sha256(convert_to('src_bench_' || :client_id, 'UTF8')), 'hex') AND NOT revoked;
BEGIN;
SELECT pg_advisory_xact_lock(hashtextextended('srcid_bench_' || :client_id, 0));
SELECT (SELECT a.data FROM events e JOIN alerts a ON a.id = e.alert_id WHERE '' <> '' AND e.source_id = 'srcid_bench_' || :client_id AND e.event_id = ''), cur.data FROM (SELECT 1) one LEFT JOIN LATERAL (SELECT data FROM alerts WHERE workspace_id = :ws AND source_id = 'srcid_bench_' || :client_id AND fingerprint = @FINGERPRINT@ ORDER BY created_at DESC, id DESC LIMIT 1 FOR UPDATE) cur ON true;
SELECT data FROM rules WHERE workspace_id = :ws ORDER BY created_at, id;
SELECT id, role FROM users WHERE workspace_id = :ws AND NOT disabled ORDER BY id;
INSERT INTO alerts (id, workspace_id, source_id, fingerprint, state, severity, revision, data, created_at) VALUES (@ALERT@, :ws, 'srcid_bench_' || :client_id, @FINGERPRINT@, 'firing', 'critical', @REVISION@, :doc::jsonb, now()) ON CONFLICT (id) DO UPDATE SET state = EXCLUDED.state, severity = EXCLUDED.severity, revision = EXCLUDED.revision, data = EXCLUDED.data, updated_at = now() WHERE alerts.workspace_id = EXCLUDED.workspace_id RETURNING id;
INSERT INTO timeline (workspace_id, alert_id, kind, actor, device_id, revision, detail) VALUES (:ws, @ALERT@, @KIND@, 'Bench source', NULL, @REVISION@, 'firing');
WITH involved AS (SELECT device_id, bool_or(NOT superseded AND received_at IS NULL AND audible AND ((payload -> 'reminder') IS DISTINCT FROM 'true'::jsonb OR true)) AS carry FROM deliveries WHERE alert_id = @ALERT@ AND workspace_id = :ws GROUP BY device_id) SELECT d.id, d.user_id, COALESCE(i.carry, false) FROM devices d JOIN users u ON u.id = d.user_id LEFT JOIN involved i ON i.device_id = d.id WHERE d.workspace_id = :ws AND NOT d.revoked AND NOT u.disabled AND (i.device_id IS NOT NULL OR d.user_id IN (SELECT jsonb_array_elements_text(:recipients::jsonb)));
WITH incoming AS (SELECT * FROM jsonb_to_recordset(replace(:deliveries, '@uid@', :uid::text)::jsonb) AS r(id text, device_id text, payload jsonb, audible boolean, next_attempt timestamptz)), superseded AS (UPDATE deliveries SET superseded = true, status = 'superseded', payload = payload || '{"superseded": true, "audible": false}'::jsonb WHERE alert_id = @ALERT@ AND workspace_id = :ws AND device_id IN (SELECT device_id FROM incoming) AND revision <> @REVISION@ AND received_at IS NULL AND NOT superseded) INSERT INTO deliveries (id, workspace_id, alert_id, device_id, revision, priority, payload, audible, next_attempt) SELECT id, :ws, @ALERT@, device_id, @REVISION@, 0, payload, audible, next_attempt FROM incoming ON CONFLICT DO NOTHING;
INSERT INTO timeline (workspace_id, alert_id, kind, actor, device_id, revision, detail) VALUES (:ws, @ALERT@, 'queued', 'system', NULL, @REVISION@, :queued);
WITH recorded AS (INSERT INTO events (source_id, event_id, alert_id) SELECT 'srcid_bench_' || :client_id, '', @ALERT@ WHERE '' <> '' ON CONFLICT (source_id, event_id) DO UPDATE SET alert_id = EXCLUDED.alert_id WHERE events.alert_id IS NULL) UPDATE sources SET last_seen = now() WHERE id = 'srcid_bench_' || :client_id AND true;
COMMIT;
)sql";

// The search resumes behind the inserted text, so a `to` that contains `from` is not replaced
// again. `from` must not be empty, since an empty string is found at every position and the loop
// would not end.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The pgbench script of one workload: a new problem per transaction, or
// the next revision of one problem per client.
std::string pgbenchScript(bool newProblems, const std::string& tag) {
  std::string script = kPgbenchScript;
  if (newProblems) {
    // The replacements are SQL expressions, not plain values. For tag new1, client 3 and its 7th
    // transaction, uid is 3000000007 and the alert id evaluates to alt_new1_3000000007, so each
    // transaction inserts an alert of its own at revision 1.
    script = replaceAll(script, "@ALERT@", "'alt_" + tag + "_' || :uid");
    script = replaceAll(script, "@FINGERPRINT@", "'" + tag + "-' || :uid");
    script = replaceAll(script, "@REVISION@", "1");
    script = replaceAll(script, "@KIND@", "'accepted'");
  } else {
    script = replaceAll(script, "@ALERT@", "'alt_" + tag + "_' || :client_id");
    // The "-replay-" part keeps these rows apart from the "-repeat-" fingerprints sent over HTTP,
    // so the current-alert lookup finds the client's own replay alert and not the one the server
    // wrote.
    script = replaceAll(script, "@FINGERPRINT@", "'" + tag + "-replay-' || :client_id");
    // seq grows by one per transaction, so each one updates the same alert to a new revision and
    // supersedes the unreceived deliveries of the revisions before it.
    script = replaceAll(script, "@REVISION@", ":seq");
    script = replaceAll(script, "@KIND@", "'deduplicated'");
  }
  return script;
}

// `tps` and `failed` come from pgbench's printed summary, `transactions` and the latencies from
// its log files.
struct Pgbench {
  double tps = 0;
  long transactions = 0;
  long failed = 0;
  std::vector<double> latenciesMs;
};

// Runs pgbench with `clients` clients for `seconds` and reads its per
// transaction log. Throws when pgbench cannot run or fails.
Pgbench runPgbench(const std::string& databaseURL, const std::string& script,
                   const std::vector<std::pair<std::string, std::string>>& variables, int clients,
                   std::chrono::seconds seconds) {
  namespace fs = std::filesystem;
  const char* env = std::getenv("PGBENCH");
  std::string binary = env ? env : "/usr/lib/postgresql/15/bin/pgbench";
  fs::path dir = fs::temp_directory_path() / ("ravenly-pgbench-" + std::to_string(getpid()));
  // Logs left here by an earlier process with the same pid would be counted as part of this run,
  // because every file starting with "tx." is read below.
  fs::remove_all(dir);
  fs::create_directories(dir);
  // The temporary stream closes at the end of this statement, so the script is fully on disk
  // before pgbench starts.
  std::ofstream(dir / "event.sql") << script;

  // -n skips the vacuum of pgbench's standard tables, which this database does not have. With -M
  // extended the -D variables travel as bound parameters, so the JSON documents need no SQL
  // quoting. -l writes the per-transaction log read below.
  std::vector<std::string> args{binary, "-n",
                                "-M",   "extended",
                                "-c",   std::to_string(clients),
                                "-j",   "2",
                                "-T",   std::to_string(seconds.count()),
                                "-f",   (dir / "event.sql").string(),
                                "-l",   "--log-prefix=" + (dir / "tx").string()};
  for (const auto& [name, value] : variables) {
    args.push_back("-D");
    args.push_back(name + "=" + value);
  }
  args.push_back(databaseURL);
  // argv points into the strings of `args`, so `args` must be complete by now and stay unchanged
  // until execv. All of this is built before fork(), because the server's threads run in this
  // process and a child of a threaded process should not allocate memory before exec.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::string outputFile = (dir / "output.txt").string();
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int out = open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
    execv(binary.c_str(), argv.data());
    // Reached only if execv failed. _exit leaves without running the parent's exit handlers or
    // flushing its copied stdio buffers; the parent sees 127 and throws.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  std::stringstream output;
  output << std::ifstream(outputFile).rdbuf();
  // A pgbench killed by a signal also counts as failed. Its captured output goes into the
  // exception, since nothing of it reached the terminal.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("pgbench failed:\n" + output.str());
  }

  Pgbench result;
  std::string text = output.str();
  // The offsets 6 here and 31 below are the lengths of the searched labels, so parsing starts at
  // the number. A label that is not found leaves the value at 0.
  if (auto at = text.find("tps = "); at != std::string::npos) {
    result.tps = std::strtod(text.c_str() + at + 6, nullptr);
  }
  if (auto at = text.find("number of failed transactions: "); at != std::string::npos) {
    result.failed = std::strtol(text.c_str() + at + 31, nullptr, 10);
  }
  // Per-transaction log lines: client, transaction, latency in µs, ...
  for (const auto& entry : fs::directory_iterator(dir)) {
    // pgbench writes one log per worker thread, so -j 2 can leave two files; their order does not
    // matter because the latencies are sorted later.
    if (entry.path().filename().string().rfind("tx.", 0) != 0) continue;
    std::ifstream log(entry.path());
    long client = 0, tx = 0;
    double micros = 0;
    std::string rest;
    while (log >> client >> tx >> micros && std::getline(log, rest)) {
      result.latenciesMs.push_back(micros / 1000.0);
    }
  }
  result.transactions = static_cast<long>(result.latenciesMs.size());
  fs::remove_all(dir);
  return result;
}

// Takes a copy, so the caller's list keeps its order. Uses the same index rule as
// Phase::percentile, which makes the served and replayed figures comparable.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * values.size()))];
}

// Everything but the fingerprint is fixed, so a new problem and a repeat differ only in whether
// the server has seen the fingerprint before, not in the content sent.
std::string eventBody(const std::string& fingerprint) {
  return boost::json::serialize(boost::json::object{
      {"fingerprint", fingerprint},
      {"title", "Disk usage above 90% on db host"},
      {"severity", "critical"},
      {"description", "The data volume of the primary database is nearly full."},
      {"labels", boost::json::object{{"host", "db1"}, {"team", "storage"}, {"env", "prod"}}},
      {"links", boost::json::object{{"runbook", "https://runbooks.example/disk-full"}}}});
}

}  // namespace

int main(int argc, char** argv) {
  const char* env = std::getenv("RAVENLY_TEST_DATABASE_URL");
  std::string adminURL = argc > 1 ? argv[1] : (env ? env : "");
  if (adminURL.empty()) {
    std::fprintf(stderr, "usage: intake_load ADMIN_DATABASE_URL [SECONDS] [CONNECTIONS]\n");
    return 2;
  }
  auto seconds = std::chrono::seconds(argc > 2 ? std::atoi(argv[2]) : 8);
  // At least one, as this number is also the count of sources, of HTTP threads and of pgbench
  // clients.
  int connections = std::max(1, argc > 3 ? std::atoi(argv[3]) : 8);

  // The pid lets two runs share a PostgreSQL server. The name is pasted into the SQL because
  // CREATE DATABASE takes no parameters for it.
  std::string name = "ravenly_bench_intake_" + std::to_string(getpid());
  // This pool stays connected to the administrative database, since PostgreSQL refuses to drop a
  // database from a session that is connected to it.
  db::Pool admin(adminURL);
  admin.exec(Context(), "CREATE DATABASE " + name);
  int exitCode = 0;
  try {
    Config config = loadConfig([](std::string_view) { return std::string(); });
    config.databaseURL = withDatabase(adminURL, name);
    // Port 0 lets the system choose a free port, which is why port() is read only after listen().
    config.listen = "127.0.0.1:0";
    config.bootstrapToken = kBootstrap;
    // `app` gets a bare pointer to the pool, and the server is built from `app`; declared in this
    // order, they are destroyed in reverse, with the pool last.
    auto pool = db::Open(Context(), config.databaseURL);
    auto app = App::New(pool.get(), config);
    http::Server server(app->serverOptions(), app->service());
    server.listen();
    server.start();
    unsigned short port = server.port();
    auto sql = [&](std::string_view query, const auto&... args) {
      return pool->exec(Context(), query, args...);
    };

    Connection setup(port);
    boost::json::object body{{"token", kBootstrap},
                             {"workspace", "Bench"},
                             {"name", "Bench"},
                             {"email", "bench@example.com"},
                             {"password", "bench-password-1"}};
    if (setup.send(post("/v1/setup", boost::json::serialize(body))) != 201) {
      throw std::runtime_error("set-up failed: " + setup.body());
    }
    // No WHERE is needed: the database is new and set-up has just created its workspace.
    std::string workspace = sql("SELECT id FROM workspaces").text(0, 0);
    sql("INSERT INTO users (id, workspace_id, email, name, role) "
        "VALUES ('usr_bench_responder', $1, 'responder@example.com', 'Responder', 'responder')",
        workspace);
    // One source per connection, so that connections do not wait for each
    // other's source lock; tokens known to the pgbench script as well.
    for (int c = 0; c < connections; ++c) {
      std::string token = "src_bench_" + std::to_string(c);
      // The token hash must equal the script's encode(sha256(...), 'hex') of the same token, or
      // the replay's source lookup finds no row. pgbench numbers its clients from 0, so client 3
      // uses the same source as HTTP thread 3.
      sql("INSERT INTO sources (id, workspace_id, name, kind, token_hash, token_hint) "
          "VALUES ($1, $2, 'Bench source', 'generic', $3, 'bench')",
          "srcid_bench_" + std::to_string(c), workspace, hash(token));
    }
    auto users = sql("SELECT id FROM users ORDER BY id");
    // Passed to the script as the list of user ids whose devices receive the delivery.
    boost::json::array recipients;
    for (int i = 0; i < users.rows(); ++i) recipients.emplace_back(users.text(i, 0));

    std::printf("%d connections / pgbench clients, %lds per phase, %d recipients, %u cores\n",
                connections, static_cast<long>(seconds.count()), kRecipients,
                std::thread::hardware_concurrency());
    std::printf("pgbench replays the server's statements for one event as one transaction\n");

    // Held by pointer because a Connection can be neither copied nor moved. Thread t uses only
    // clients[t], so a connection is never shared between threads.
    std::vector<std::unique_ptr<Connection>> clients;
    for (int i = 0; i < connections; ++i) clients.push_back(std::make_unique<Connection>(port));
    auto headers = [](int c) {
      return "Authorization: Bearer src_bench_" + std::to_string(c) + "\r\n";
    };

    // Lives outside the loop because devices are added and never removed: the first round inserts
    // one per user, the second nine more to reach ten. The list of counts must therefore rise.
    int devicesPerRecipient = 0;
    for (int devices : {1, 10}) {
      for (; devicesPerRecipient < devices; ++devicesPerRecipient) {
        for (int u = 0; u < users.rows(); ++u) {
          sql("INSERT INTO devices (id, workspace_id, user_id, name) VALUES ($1, $2, $3, $1)",
              newID("dev_"), workspace, users.text(u, 0));
        }
      }
      for (bool newProblems : {true, false}) {
        // Gives new1, rep1, new10 and rep10, which keeps the fingerprints and ids of the four
        // workloads apart in the one database.
        std::string tag = std::string(newProblems ? "new" : "rep") + std::to_string(devices);
        std::string label = std::string(newProblems ? "new problem" : "repeat of one problem") +
                            ", " + std::to_string(devices) + " device(s)/recipient";
        Phase served = run(connections, seconds, [&](int t, long i) {
          // `i` restarts in each thread, so the thread number is needed to keep new problems
          // distinct, as in new1-3-0. A repeat uses one fingerprint per source, as in
          // rep1-repeat-3.
          std::string fingerprint = newProblems
                                        ? tag + "-" + std::to_string(t) + "-" + std::to_string(i)
                                        : tag + "-repeat-" + std::to_string(t);
          return clients[t]->send(post("/v1/events", eventBody(fingerprint), headers(t))) == 202;
        });
        report("POST /v1/events, " + label, served);

        // What the server wrote for this workload, as the replay's parameters.
        auto sample =
            sql("SELECT a.data::text, a.id FROM alerts a WHERE a.fingerprint LIKE $1 || '-%' "
                "ORDER BY a.revision DESC LIMIT 1",
                tag);
        std::string alertId = sample.text(0, 1);
        // Restricted to the alert's current revision, since a repeated problem also has delivery
        // rows from its earlier revisions.
        auto rows =
            sql("SELECT device_id, payload, audible, next_attempt FROM deliveries "
                "WHERE alert_id = $1 AND revision = (SELECT revision FROM alerts WHERE id = $1)",
                alertId);
        boost::json::array deliveries;
        for (int r = 0; r < rows.rows(); ++r) {
          // The script replaces @uid@ with the transaction's uid, so every replayed transaction
          // inserts its own delivery rows; the trailing row number separates the devices within
          // one transaction.
          deliveries.push_back(
              boost::json::object{{"id", "del_" + tag + "_@uid@_" + std::to_string(r)},
                                  {"device_id", rows.text(r, 0)},
                                  {"payload", rows.json(r, 1)},
                                  {"audible", rows.boolean(r, 2)},
                                  {"next_attempt", formatTime(rows.time(r, 3))}});
        }
        // Uses the same client count and duration as the HTTP phase, and runs after it, so the two
        // loads do not compete. seq must be defined as 0 here because the script's first line
        // reads it before setting it.
        Pgbench ceiling =
            runPgbench(config.databaseURL, pgbenchScript(newProblems, tag),
                       {{"seq", "0"},
                        {"ws", workspace},
                        {"doc", sample.text(0, 0)},
                        {"recipients", boost::json::serialize(recipients)},
                        {"deliveries", boost::json::serialize(deliveries)},
                        {"queued", std::to_string(rows.rows()) + " device(s); durable outbox"}},
                       connections, seconds);
        std::printf("%-44s %8.1f tx/s  p50 %6.2f ms  p99 %6.2f ms  (%ld tx, %ld failed)\n",
                    ("pgbench replay, " + label).c_str(), ceiling.tps,
                    percentile(ceiling.latenciesMs, 0.5), percentile(ceiling.latenciesMs, 0.99),
                    ceiling.transactions, ceiling.failed);
        // The share of the database's own rate that the full HTTP path reaches: 900 accepted
        // events against 1200 transactions per second prints 0.75. A missing tps prints 0 instead
        // of dividing by zero.
        std::printf("%-44s %8.2f\n", "  accepted events / ceiling",
                    ceiling.tps > 0 ? served.rate() / ceiling.tps : 0.0);
        std::fflush(stdout);
      }
    }

    // Closes the load connections before the server is asked to stop within five seconds; the pool
    // is closed only after that, because the server's handlers use it.
    clients.clear();
    server.shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    pool->close();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "intake_load: %s\n", e.what());
    exitCode = 1;
  }
  // Placed after the catch so that a failed run drops its database as well. FORCE ends sessions
  // still connected to it, which would otherwise make the drop fail.
  admin.exec(Context(), "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
  admin.close();
  return exitCode;
}
