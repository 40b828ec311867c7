/*
 * Wraps SQLite handles in unique_ptrs and turns result codes into std::expected values whose error
 * is SQLite's own message. Database opens a connection and prepares statements on it; a Statement
 * has its parameters bound first, then step moves it from row to row and the column readers look
 * at the row it stands on. A Statement borrows its connection's raw pointer for error texts, so it
 * is to be used only while its Database lives.
 */
#include "app/src/adapters/library/sqlite_db.h"

#include <sqlite3.h>

namespace torvex::adapters::library {

void Statement::Finalizer::operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }

// sqlite3_close_v2 accepts a connection with statements still open and frees it once the last is
// finalized, so a Statement destroyed after its Database still finalizes properly.
void Database::Closer::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

SqlResult Statement::check_bind(int rc) const {
  if (rc == SQLITE_OK) return {};
  return std::unexpected(std::string(sqlite3_errmsg(db_)));
}

SqlResult Statement::bind_text(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's text may go away
  // before step. The explicit size is needed because a string_view need not end in a zero byte.
  return check_bind(sqlite3_bind_text64(stmt_.get(), index, text.data(), text.size(),
                                        SQLITE_TRANSIENT, SQLITE_UTF8));
}

SqlResult Statement::bind_int64(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_.get(), index, value));
}

SqlResult Statement::bind_null(int index) {
  return check_bind(sqlite3_bind_null(stmt_.get(), index));
}

SqlResult Statement::bind_optional_text(int index, const std::optional<std::string>& text) {
  return text ? bind_text(index, *text) : bind_null(index);
}

std::expected<bool, std::string> Statement::step() {
  const int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(std::string(sqlite3_errmsg(db_)));
}

Statement::Type Statement::column_type(int column) const {
  switch (sqlite3_column_type(stmt_.get(), column)) {
    case SQLITE_INTEGER:
      return Type::Integer;
    case SQLITE_FLOAT:
      return Type::Float;
    case SQLITE_TEXT:
      return Type::Text;
    case SQLITE_BLOB:
      return Type::Blob;
    default:
      return Type::Null;
  }
}

std::string_view Statement::column_text(int column) const {
  const auto* text = sqlite3_column_text(stmt_.get(), column);
  // Asked after the text on purpose: sqlite3_column_text may convert the value to UTF-8, and only
  // then do the counted bytes match it. SQL NULL and an empty text both end as an empty view, so
  // telling them apart takes column_type.
  const int size = sqlite3_column_bytes(stmt_.get(), column);
  if (!text) return {};
  return {reinterpret_cast<const char*>(text), static_cast<std::size_t>(size)};
}

std::int64_t Statement::column_int64(int column) const {
  return sqlite3_column_int64(stmt_.get(), column);
}

std::string_view Statement::column_name(int column) const {
  const char* name = sqlite3_column_name(stmt_.get(), column);
  return name ? name : "";
}

std::expected<Database, std::string> Database::open(const std::string& name, int flags) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(name.c_str(), &raw, flags, nullptr);
  Database db(raw);  // closes the handle on failure too
  if (rc != SQLITE_OK) {
    // A null handle means SQLite could not even allocate the connection, which leaves only the
    // code to describe the failure.
    return std::unexpected(raw ? std::string(sqlite3_errmsg(raw))
                               : std::string(sqlite3_errstr(rc)));
  }
  // Extended codes give texts such as "database is locked" their cause.
  sqlite3_extended_result_codes(raw, 1);
  return db;
}

SqlResult Database::set_busy_timeout(int milliseconds) {
  if (sqlite3_busy_timeout(db_.get(), milliseconds) != SQLITE_OK) {
    return std::unexpected(error_text());
  }
  return {};
}

SqlResult Database::exec(const std::string& sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  std::string text = message ? message : error_text();
  sqlite3_free(message);
  return std::unexpected(std::move(text));
}

std::expected<Statement, std::string> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc =
      sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(error_text());
  }
  return Statement(db_.get(), stmt);
}

std::string Database::error_text() const { return sqlite3_errmsg(db_.get()); }

}  // namespace torvex::adapters::library
