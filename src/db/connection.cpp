#include "db/connection.h"

#include <poll.h>

#include <algorithm>
#include <cstring>

#include "core/text.h"
#include "db/error.h"

namespace ravenly::db {
namespace {

// How often a waiting query looks at its context.
constexpr auto kPollSlice = std::chrono::milliseconds(100);

std::string clientError(PGconn* conn, std::string_view fallback) {
  std::string message = conn ? PQerrorMessage(conn) : "";
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  return message.empty() ? std::string(fallback) : message;
}

Error resultError(PGresult* res) {
  const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
  std::string message;
  if (primary) {
    message = std::string(severity ? severity : "ERROR") + ": " + primary;
    if (state) message += std::string(" (SQLSTATE ") + state + ")";
  } else {
    message = PQresultErrorMessage(res);
    while (!message.empty() && message.back() == '\n') message.pop_back();
  }
  return Error(message, state ? state : "");
}

bool containsWord(std::string_view text, std::string_view lowerWord) {
  auto sameLetter = [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
  };
  return std::search(text.begin(), text.end(), lowerWord.begin(), lowerWord.end(), sameLetter) !=
         text.end();
}

// Runs on every BEGIN and COMMIT, so it looks without copying the text.
bool dropsPreparedStatements(std::string_view script) {
  return containsWord(script, "discard") || containsWord(script, "deallocate");
}

}  // namespace

Connection::Connection(const std::string& conninfo, const Context& ctx)
    : createdAt_(std::chrono::steady_clock::now()) {
  lastUsed = createdAt_;
  conn_ = PQconnectStart(conninfo.c_str());
  if (!conn_) throw Error("out of memory creating a connection", "");
  if (PQstatus(conn_) == CONNECTION_BAD) {
    std::string message = clientError(conn_, "connection failed");
    PQfinish(conn_);
    conn_ = nullptr;
    throw Error(message, "08001");
  }
  for (PostgresPollingStatusType status = PGRES_POLLING_WRITING;;) {
    if (status == PGRES_POLLING_OK) break;
    if (status == PGRES_POLLING_FAILED) {
      std::string message = clientError(conn_, "connection failed");
      PQfinish(conn_);
      conn_ = nullptr;
      throw Error(message, "08001");
    }
    try {
      wait(ctx, status == PGRES_POLLING_WRITING);
    } catch (...) {
      PQfinish(conn_);
      conn_ = nullptr;
      throw;
    }
    status = PQconnectPoll(conn_);
  }
  // Notices ("relation already exists, skipping" and the like) are not errors
  // and must not reach standard output, which carries only JSON log lines.
  PQsetNoticeProcessor(
      conn_, [](void*, const char*) {}, nullptr);
  if (PQsetnonblocking(conn_, 1) != 0) {
    PQfinish(conn_);
    conn_ = nullptr;
    throw Error("cannot make the connection non-blocking", "");
  }
}

Connection::~Connection() {
  if (conn_) PQfinish(conn_);
}

bool Connection::idleInTransaction() const { return PQtransactionStatus(conn_) != PQTRANS_IDLE; }

void Connection::wait(const Context& ctx, bool forWrite) {
  for (;;) {
    if (ctx.done()) throw Error(ctx.reason(), "");
    auto slice = kPollSlice;
    if (auto d = ctx.deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *d - std::chrono::steady_clock::now());
      slice = std::clamp(left, std::chrono::milliseconds(1), kPollSlice);
    }
    pollfd fd{PQsocket(conn_), static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
    int n = ::poll(&fd, 1, static_cast<int>(slice.count()));
    if (n > 0) return;
    if (n < 0 && errno != EINTR) throw Error(std::string("poll: ") + std::strerror(errno), "");
  }
}

[[noreturn]] void Connection::cancelAndThrow(const Context& ctx) {
  // Ask the server to stop, then drain what it sends so the connection is
  // clean for its next user; give up on the connection if that takes too long.
  if (PGcancel* cancel = PQgetCancel(conn_)) {
    char buf[256];
    PQcancel(cancel, buf, sizeof buf);
    PQfreeCancel(cancel);
  }
  Context drain = Context().withTimeout(std::chrono::seconds(5));
  try {
    while (true) {
      while (PQisBusy(conn_)) {
        wait(drain, false);
        if (!PQconsumeInput(conn_)) break;
      }
      PGresult* res = PQgetResult(conn_);
      if (!res) break;
      PQclear(res);
      if (PQstatus(conn_) == CONNECTION_BAD) break;
    }
  } catch (const Error&) {
    PQfinish(conn_);  // unusable; the pool discards it
    conn_ = nullptr;
  }
  throw Error(ctx.reason(), "");
}

Result Connection::collect(const Context& ctx, bool keepLast) {
  // Flush the outgoing query.
  for (;;) {
    int f = PQflush(conn_);
    if (f == 0) break;
    if (f < 0) throw Error(clientError(conn_, "send failed"), "08006");
    try {
      wait(ctx, true);
    } catch (const Error&) {
      if (ctx.done()) cancelAndThrow(ctx);
      throw;
    }
    if (!PQconsumeInput(conn_)) throw Error(clientError(conn_, "connection lost"), "08006");
  }
  Result last;
  std::optional<Error> failure;
  for (;;) {
    while (PQisBusy(conn_)) {
      try {
        wait(ctx, false);
      } catch (const Error&) {
        if (ctx.done()) cancelAndThrow(ctx);
        throw;
      }
      if (!PQconsumeInput(conn_)) throw Error(clientError(conn_, "connection lost"), "08006");
    }
    PGresult* res = PQgetResult(conn_);
    if (!res) break;
    auto status = PQresultStatus(res);
    if (status == PGRES_FATAL_ERROR) {
      if (!failure) failure = resultError(res);
      PQclear(res);
    } else if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH) {
      PQclear(res);
      throw Error("COPY is not supported", "");
    } else if (keepLast) {
      last = Result(res);
    } else {
      PQclear(res);
    }
    if (PQstatus(conn_) == CONNECTION_BAD) break;
  }
  if (failure) throw *failure;
  if (PQstatus(conn_) == CONNECTION_BAD)
    throw Error(clientError(conn_, "connection lost"), "08006");
  return last;
}

Result Connection::execParams(const Context& ctx, std::string_view sql,
                              const std::vector<Param>& params) {
  if (!conn_) throw Error("connection closed", "08003");
  if (ctx.done()) throw Error(ctx.reason(), "");
  std::vector<const char*> values;
  values.reserve(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) {
    const Param& p = params[i];
    if (p && !isStorableText(*p)) {
      throw InvalidText("parameter $" + std::to_string(i + 1) + " is not storable text", "22021");
    }
    values.push_back(p ? p->c_str() : nullptr);
  }
  try {
    return sendAndCollect(ctx, sql, values);
  } catch (const Error& e) {
    // The server forgot the statement (DISCARD ALL, a pooler in between) or
    // its result columns changed under it (a migration of another process).
    // Outside a transaction nothing was done, so it runs once more, prepared
    // afresh; inside one the transaction has failed and the caller's error
    // path applies (isBusy tells it that trying again may succeed).
    if (!isStalePreparedStatement(e)) throw;
    prepared_.erase(std::string(sql));
    if (PQtransactionStatus(conn_) != PQTRANS_IDLE) throw;
    return sendAndCollect(ctx, sql, values);
  }
}

const std::string* Connection::preparedName(const Context& ctx, const std::string& sql,
                                            int params) {
  if (auto it = prepared_.find(sql); it != prepared_.end()) return &it->second;
  if (prepared_.size() >= kMaxPrepared) return nullptr;
  std::string name = "r" + std::to_string(nextStatement_++);
  if (!PQsendPrepare(conn_, name.c_str(), sql.c_str(), params, nullptr)) {
    throw Error(clientError(conn_, "send failed"), "08006");
  }
  collect(ctx, false);
  return &prepared_.emplace(sql, std::move(name)).first->second;
}

Result Connection::sendAndCollect(const Context& ctx, std::string_view sql,
                                  const std::vector<const char*>& values) {
  std::string query(sql);
  const int count = static_cast<int>(values.size());
  lastUsed = std::chrono::steady_clock::now();
  // A statement without parameters may be a utility command (SET, LOCK …)
  // that cannot be prepared in every form; such texts are cheap to plan.
  const std::string* name = count > 0 ? preparedName(ctx, query, count) : nullptr;
  int sent = name ? PQsendQueryPrepared(conn_, name->c_str(), count, values.data(), nullptr,
                                        nullptr, 0)
                  : PQsendQueryParams(conn_, query.c_str(), count, nullptr, values.data(),
                                      nullptr, nullptr, 0);
  if (!sent) throw Error(clientError(conn_, "send failed"), "08006");
  return collect(ctx, true);
}

void Connection::execScript(const Context& ctx, std::string_view sql) {
  if (!conn_) throw Error("connection closed", "08003");
  // A script that drops the session's prepared statements drops our names
  // with them.
  if (dropsPreparedStatements(sql)) prepared_.clear();
  std::string query(sql);
  if (!PQsendQuery(conn_, query.c_str())) throw Error(clientError(conn_, "send failed"), "08006");
  lastUsed = std::chrono::steady_clock::now();
  collect(ctx, false);
}

}  // namespace ravenly::db
