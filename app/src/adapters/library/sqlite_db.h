#pragma once
// A thin RAII layer over libsqlite3: one connection, prepared statements with
// bound values, and error texts taken from the connection. A connection is
// used by one thread at a time; the owner supplies the lock.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace torvex::adapters::library {

using SqlResult = std::expected<void, std::string>;

class Statement {
 public:
  enum class Type { Integer, Float, Text, Blob, Null };

  // Parameters count from 1, columns from 0, as in SQLite.
  SqlResult bind_text(int index, std::string_view text);
  SqlResult bind_int64(int index, std::int64_t value);
  SqlResult bind_null(int index);
  SqlResult bind_optional_text(int index, const std::optional<std::string>& text);

  /// Runs to the next row: true when a row is available, false when done.
  std::expected<bool, std::string> step();

  Type column_type(int column) const;
  /// The column's text; only valid until the next step.
  std::string_view column_text(int column) const;
  std::int64_t column_int64(int column) const;
  std::string_view column_name(int column) const;

 private:
  friend class Database;
  struct Finalizer {
    void operator()(sqlite3_stmt* stmt) const;
  };
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  SqlResult check_bind(int rc) const;

  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, Finalizer> stmt_;
};

class Database {
 public:
  /// Opens `name` (a file path or ":memory:") with the given sqlite3_open_v2
  /// flags.
  static std::expected<Database, std::string> open(const std::string& name, int flags);

  SqlResult set_busy_timeout(int milliseconds);
  /// Runs one or more statements without parameters.
  SqlResult exec(const std::string& sql);
  std::expected<Statement, std::string> prepare(std::string_view sql);

  /// The connection's latest error text.
  std::string error_text() const;

 private:
  struct Closer {
    void operator()(sqlite3* db) const;
  };
  explicit Database(sqlite3* db) : db_(db) {}

  std::unique_ptr<sqlite3, Closer> db_;
};

}  // namespace torvex::adapters::library
