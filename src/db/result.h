#pragma once
// The rows of one statement, read by position.
#include <libpq-fe.h>

#include <boost/json/value.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/time.h"

namespace ravenly::db {

class Result {
 public:
  Result() = default;
  explicit Result(PGresult* res) : res_(res, PQclear) {}

  int rows() const { return res_ ? PQntuples(res_.get()) : 0; }
  int columns() const { return res_ ? PQnfields(res_.get()) : 0; }
  bool empty() const { return rows() == 0; }
  // Number of rows an INSERT/UPDATE/DELETE touched.
  std::int64_t affected() const;
  int column(std::string_view name) const;  // throws when absent
  std::string_view columnName(int c) const { return PQfname(res_.get(), c); }

  bool isNull(int row, int col) const { return PQgetisnull(res_.get(), row, col); }
  std::string_view view(int row, int col) const;
  std::string text(int row, int col) const { return std::string(view(row, col)); }
  std::optional<std::string> optText(int row, int col) const;
  std::int64_t int64(int row, int col) const;
  bool boolean(int row, int col) const;
  double number(int row, int col) const;
  Time time(int row, int col) const;
  std::optional<Time> optTime(int row, int col) const;
  boost::json::value json(int row, int col) const;  // null column -> JSON null
  std::string bytes(int row, int col) const;        // bytea

 private:
  std::shared_ptr<PGresult> res_;
};

}  // namespace ravenly::db
