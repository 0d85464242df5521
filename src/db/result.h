#pragma once
// The rows of one statement, read into described structs by column name
// (`all<T>`, `one<T>`, `optionalOne<T>`), or one value by position.
#include <libpq-fe.h>

#include <array>
#include <boost/describe.hpp>
#include <boost/json/value.hpp>
#include <boost/mp11/algorithm.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.h"

namespace ravenly::db {

class Result;

// Field types a row can be read into: std::string, std::int64_t, int, bool,
// double, Time, boost::json::value (a null column reads as JSON null), and
// std::optional of the scalar ones (a null column reads as nullopt). A bytea
// column is read with bytes().
void readField(const Result& r, int row, int col, std::string& out);
void readField(const Result& r, int row, int col, std::int64_t& out);
void readField(const Result& r, int row, int col, int& out);
void readField(const Result& r, int row, int col, bool& out);
void readField(const Result& r, int row, int col, double& out);
void readField(const Result& r, int row, int col, Time& out);
void readField(const Result& r, int row, int col, boost::json::value& out);

// The column of the field `field`: its name, with each capital of a
// camelCase name turned into '_' and its lowercase (`workspaceId` reads
// `workspace_id`; `workspace_id` reads itself).
std::string columnOfField(std::string_view field);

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

  // Every row as a T, each public member of the described struct T read
  // from the column of its name (see columnOfField). A column the statement
  // does not return is an error naming both, so a renamed or missing column
  // fails at once instead of shifting fields; columns no member reads are
  // ignored.
  template <class T>
  std::vector<T> all() const {
    const auto columns = columnsOf<T>();
    std::vector<T> out;
    out.reserve(static_cast<std::size_t>(rows()));
    for (int r = 0; r < rows(); ++r) out.push_back(read<T>(r, columns));
    return out;
  }

  // The single row as a T; an error unless the statement returned exactly
  // one row.
  template <class T>
  T one() const {
    if (rows() != 1) throwRowCount(1, rows());
    return read<T>(0, columnsOf<T>());
  }

  // The row as a T, or nullopt when there is none; an error for more than
  // one.
  template <class T>
  std::optional<T> optionalOne() const {
    if (rows() == 0) return std::nullopt;
    if (rows() != 1) throwRowCount(1, rows());
    return read<T>(0, columnsOf<T>());
  }

 private:
  template <class T>
  using Members = boost::describe::describe_members<T, boost::describe::mod_public>;

  // The column index of each member of T, in member order.
  template <class T>
  std::array<int, boost::mp11::mp_size<Members<T>>::value> columnsOf() const {
    static_assert(boost::describe::has_describe_members<T>::value,
                  "rows are read into described structs");
    std::array<int, boost::mp11::mp_size<Members<T>>::value> out{};
    std::size_t i = 0;
    boost::mp11::mp_for_each<Members<T>>(
        [&](auto member) { out[i++] = requireColumn(columnOfField(member.name), member.name); });
    return out;
  }

  template <class T, std::size_t N>
  T read(int row, const std::array<int, N>& columns) const {
    T value{};
    std::size_t i = 0;
    boost::mp11::mp_for_each<Members<T>>(
        [&](auto member) { readInto(row, columns[i++], value.*member.pointer); });
    return value;
  }

  template <class F>
  void readInto(int row, int col, F& out) const {
    readField(*this, row, col, out);
  }
  template <class F>
  void readInto(int row, int col, std::optional<F>& out) const {
    if (isNull(row, col)) {
      out.reset();
      return;
    }
    F value{};
    readField(*this, row, col, value);
    out = std::move(value);
  }

  // The index of the column named exactly `column` (no case folding).
  int requireColumn(std::string_view column, std::string_view field) const;
  [[noreturn]] void throwRowCount(int wanted, int got) const;

  std::shared_ptr<PGresult> res_;
};

}  // namespace ravenly::db
