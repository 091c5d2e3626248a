// The history store on the SQLite C API. Every operation owns one connection and at most one
// statement for its own duration; both are released on every path, their errors dropped, so that a
// failure never leaves a handle or a lock behind.
#include "storage.hpp"

#include <charconv>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <sqlite3.h>

#include "utf8.hpp"

namespace korimbel {
namespace {

// The flags open the file for reading and writing, create it when it is missing, accept a URI as
// the path, and skip SQLite's per-connection mutex, which is enough because each connection lives
// within one call and is never shared between threads.
constexpr int OPEN_FLAGS =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
// Pins the combined flag value, so any change to the flag set fails the build until this line is
// changed too.
static_assert(OPEN_FLAGS == 0x8046);
constexpr int BUSY_TIMEOUT_MS = 5000;

// Holds one statement, but init_db runs whatever statements the text holds, one after another,
// until only blanks are left.
constexpr std::string_view SCHEMA_SQL =
    "CREATE TABLE IF NOT EXISTS test_results (\n"
    "            id                TEXT PRIMARY KEY,\n"
    "            timestamp         TEXT NOT NULL,\n"
    "            remote_name       TEXT NOT NULL,\n"
    "            remote_ip         TEXT NOT NULL,\n"
    "            upload_mbps       REAL NOT NULL,\n"
    "            download_mbps     REAL NOT NULL,\n"
    "            duration_secs     INTEGER NOT NULL,\n"
    "            latency_min_ms    REAL NOT NULL DEFAULT 0,\n"
    "            latency_avg_ms    REAL NOT NULL DEFAULT 0,\n"
    "            latency_max_ms    REAL NOT NULL DEFAULT 0,\n"
    "            latency_jitter_ms REAL NOT NULL DEFAULT 0\n"
    "        );";

// Formatted once for each name in LATENCY_COLUMNS, which brings an older table up to the current
// columns.
constexpr const char* ADD_COLUMN_TEMPLATE = "ALTER TABLE test_results ADD COLUMN {} REAL NOT NULL DEFAULT 0";
constexpr const char* LATENCY_COLUMNS[] = {"latency_min_ms", "latency_avg_ms", "latency_max_ms",
                                           "latency_jitter_ms"};

constexpr std::string_view INSERT_SQL =
    "INSERT INTO test_results\n"
    "            (id, timestamp, remote_name, remote_ip, upload_mbps, download_mbps, duration_secs,\n"
    "             latency_min_ms, latency_avg_ms, latency_max_ms, latency_jitter_ms)\n"
    "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)";

constexpr std::string_view LISTING_SQL =
    "SELECT id, timestamp, remote_name, remote_ip, upload_mbps, download_mbps, duration_secs,\n"
    "                latency_min_ms, latency_avg_ms, latency_max_ms, latency_jitter_ms\n"
    "         FROM test_results\n"
    "         ORDER BY timestamp DESC";

constexpr std::string_view DELETE_SQL = "DELETE FROM test_results";

// Indexed by result column number, in the same order as LISTING_SQL's select list, so a column
// type error can name its column.
constexpr const char* COLUMN_NAMES[] = {
    "id",            "timestamp",      "remote_name",    "remote_ip",
    "upload_mbps",   "download_mbps",  "duration_secs",  "latency_min_ms",
    "latency_avg_ms", "latency_max_ms", "latency_jitter_ms"};
constexpr int COLUMN_COUNT = 11;

// SQLite takes lengths as int; from this size on a text cannot be handed over at all.
constexpr std::size_t TOO_BIG = static_cast<std::size_t>(INT_MAX);

using Status = Expected<void, StorageError>;

// Builds the error from the connection's latest failure, so it must run before any other call on
// that connection replaces it.
StorageError failure_from(sqlite3* db) {
  StorageError e;
  e.kind = StorageErrorKind::sqlite_failure;
  e.code = sqlite3_extended_errcode(db);
  e.detail = sqlite3_errmsg(db);
  // SQLite's own text ("unable to open database file") does not say why a file could not be
  // opened; when descriptors ran out, the system's text does.
  const int primary = e.code & 0xff;
  // The low byte of an extended code is its primary code, so every kind of I/O error counts here,
  // not only the bare SQLITE_IOERR.
  const int sys = sqlite3_system_errno(db);
  if ((primary == SQLITE_CANTOPEN || primary == SQLITE_IOERR) && (sys == EMFILE || sys == ENFILE))
    e.detail += fmt::format(" ({})", std::strerror(sys));
  return e;
}

// A code that SQLite did not report on a connection, such as a statement that returned a row or
// had a wrong parameter count; its text comes from sqlite3_errstr in message().
StorageError failure_of_code(int code) {
  StorageError e;
  e.kind = StorageErrorKind::sqlite_code;
  e.code = code;
  return e;
}

// Finalize before close: the statement must go first or the close would fail and leak the handle.
struct Connection {
  sqlite3* db = nullptr;
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (db != nullptr) sqlite3_close(db);
  }
};

// Declared after the Connection in every operation, so it is destroyed first and the close then
// finds no statement still open.
struct Statement {
  sqlite3_stmt* stmt = nullptr;
  Statement() = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { finalize(); }
  void finalize() {
    if (stmt != nullptr) sqlite3_finalize(stmt);
    stmt = nullptr;
  }
};

// The connection is stored in `conn` only after a successful open, so its destructor closes it on
// every later failure too.
Status open_connection(const std::string& path, Connection& conn) {
  // c_str() would end the path at the first NUL byte and open another file, so such a path is
  // refused, with its position.
  if (auto nul = path.find('\0'); nul != std::string::npos) {
    StorageError e;
    e.kind = StorageErrorKind::path_nul;
    e.offset = static_cast<long long>(nul);
    return unexpected(std::move(e));
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, OPEN_FLAGS, nullptr);
  // A failed open can still return a handle, which carries the error text and must be closed here,
  // because it never reaches `conn`.
  if (rc != SQLITE_OK) {
    if (db == nullptr) {
      StorageError e;
      e.code = rc;
      e.detail = path;
      return unexpected(std::move(e));
    }
    StorageError e = failure_from(db);
    if ((e.code & 0xff) == SQLITE_CANTOPEN) e.detail += ": " + path;
    sqlite3_close(db);
    return unexpected(std::move(e));
  }
  conn.db = db;
  // From here on, errors on this connection carry extended codes, which is why callers mask them
  // with 0xff.
  sqlite3_extended_result_codes(db, 1);
  if (sqlite3_busy_timeout(db, BUSY_TIMEOUT_MS) != SQLITE_OK) return unexpected(failure_from(db));
  return {};
}

// Prepares the first statement of `sql`; `tail` receives the rest of the text.
Status prepare(sqlite3* db, std::string_view sql, Statement& st, std::string_view* tail = nullptr) {
  // A text of INT_MAX bytes or more cannot be passed as an int length, so it fails as too big
  // before SQLite sees it.
  if (sql.size() >= TOO_BIG) return unexpected(failure_of_code(SQLITE_TOOBIG));
  const char* rest = nullptr;
  int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), 0, &st.stmt, &rest);
  if (rc != SQLITE_OK) {
    int offset = sqlite3_error_offset(db);
    // A syntax error that SQLite can place in the text becomes a statement_input error with the
    // SQL and its offset; every other failure keeps SQLite's own message.
    if ((rc & 0xff) == SQLITE_ERROR && offset >= 0) {
      StorageError e;
      e.kind = StorageErrorKind::statement_input;
      e.code = sqlite3_extended_errcode(db);
      e.detail = sqlite3_errmsg(db);
      e.sql = std::string(sql);
      e.offset = offset;
      return unexpected(std::move(e));
    }
    return unexpected(failure_from(db));
  }
  // When `sql` holds only blanks or comments, st.stmt stays null. `rest` then marks the end of the
  // text, so the tail comes out empty.
  if (tail != nullptr) {
    std::size_t used = rest != nullptr ? static_cast<std::size_t>(rest - sql.data()) : sql.size();
    *tail = sql.substr(used);
  }
  return {};
}

// A statement without parameters that must run to its end in one step.
Status run_without_params(sqlite3* db, std::string_view sql) {
  Statement st;
  if (auto r = prepare(db, sql, st); !r) return r;
  // A statement with parameters would run with all of them NULL, so it is refused before it is
  // stepped.
  if (sqlite3_bind_parameter_count(st.stmt) != 0) return unexpected(failure_of_code(SQLITE_RANGE));
  int rc = sqlite3_step(st.stmt);
  Status result;
  // A statement that returns a row has not run to its end, so it counts as a failure.
  if (rc == SQLITE_ROW) {
    result = unexpected(failure_of_code(SQLITE_ROW));
  } else if (rc != SQLITE_DONE) {
    result = unexpected(failure_from(db));
  }
  sqlite3_reset(st.stmt);
  return result;
}

Status bind_text(sqlite3* db, sqlite3_stmt* st, int index, const std::string& text) {
  if (text.size() >= TOO_BIG) return unexpected(failure_of_code(SQLITE_TOOBIG));
  // data() of a std::string is never null, so an empty text stays an empty text, not NULL.
  if (sqlite3_bind_text(st, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) !=
      SQLITE_OK)
    return unexpected(failure_from(db));
  return {};
}

Status bind_double(sqlite3* db, sqlite3_stmt* st, int index, double value) {
  if (sqlite3_bind_double(st, index, value) != SQLITE_OK) return unexpected(failure_from(db));
  return {};
}

const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

StorageError column_type_error(int type, int index) {
  StorageError e;
  e.kind = StorageErrorKind::column_type;
  e.storage_class = storage_class_name(type);
  e.column_index = index;
  e.column_name = COLUMN_NAMES[index];
  return e;
}

// Only a TEXT value passes, because SQLite would silently turn a number or NULL into text. The
// bytes are then checked as UTF-8 before they are copied.
Status read_text(sqlite3_stmt* row, int index, std::string& out) {
  int type = sqlite3_column_type(row, index);
  if (type != SQLITE_TEXT) return unexpected(column_type_error(type, index));
  const auto* bytes = sqlite3_column_text(row, index);
  auto size = static_cast<std::size_t>(sqlite3_column_bytes(row, index));
  if (std::string fault = utf8_fault(bytes, size); !fault.empty()) {
    StorageError e;
    e.kind = StorageErrorKind::text_conversion;
    e.column_index = index;
    e.detail = std::move(fault);
    return unexpected(std::move(e));
  }
  out.assign(reinterpret_cast<const char*>(bytes), size);
  return {};
}

// An INTEGER value is widened to double, since SQLite may store a whole REAL as an integer; TEXT,
// BLOB and NULL are refused.
Status read_float(sqlite3_stmt* row, int index, double& out) {
  int type = sqlite3_column_type(row, index);
  if (type == SQLITE_FLOAT) {
    out = sqlite3_column_double(row, index);
  } else if (type == SQLITE_INTEGER) {
    out = static_cast<double>(sqlite3_column_int64(row, index));
  } else {
    return unexpected(column_type_error(type, index));
  }
  return {};
}

// Quotes are needed for a comma, a double quote, or either line break character; any other text
// goes out as it is.
bool needs_quotes(std::string_view text) {
  return text.find_first_of(",\"\r\n") != std::string_view::npos;
}

// A spreadsheet takes a cell that starts so for a formula, and a name from the network could then
// run one (=cmd|' /C calc'!A0).
bool reads_as_formula(std::string_view text) {
  return !text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos;
}

// RFC 4180 field: names come from other computers, so a comma, quote or line break must not be
// able to split or shift the line. A field that would read as a formula gets a leading apostrophe,
// which spreadsheets show as text, inside quotes.
void append_field(std::string& out, std::string_view text) {
  // For example, "=1+2" is written as "'=1+2" inside quotes, a"b as "a""b", and "-5" also gets the
  // apostrophe because it starts with a minus sign.
  const bool formula = reads_as_formula(text);
  if (!formula && !needs_quotes(text)) {
    out += text;
    return;
  }
  out += '"';
  if (formula) out += '\'';
  for (char c : text) {
    // Each quote inside the field is doubled, as RFC 4180 requires, so it cannot end the field
    // early.
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// A 64-bit value has at most 20 decimal digits, so 24 bytes always hold it.
void append_u64(std::string& out, std::uint64_t value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

constexpr std::string_view CSV_HEADER =
    "id,timestamp,remote_name,remote_ip,upload_mbps,download_mbps,duration_secs,latency_min_ms,"
    "latency_avg_ms,latency_max_ms,latency_jitter_ms\n";

}  // namespace

// Each kind of error uses its own fields. The final return covers any value outside the listed
// kinds.
std::string StorageError::message() const {
  switch (kind) {
    case StorageErrorKind::sqlite_failure: return detail;
    case StorageErrorKind::statement_input:
      return fmt::format("{} in {} at offset {}", detail, sql, offset);
    case StorageErrorKind::sqlite_code: return fmt::format("Error code {}: {}", code, sqlite3_errstr(code));
    case StorageErrorKind::column_type:
      return fmt::format("Invalid column type {} at index: {}, name: {}", storage_class, column_index,
                         column_name);
    case StorageErrorKind::text_conversion:
      return fmt::format("Conversion error from type Text at index: {}, {}", column_index, detail);
    case StorageErrorKind::path_nul:
      return fmt::format("nul byte found in provided data at position: {}", offset);
  }
  return detail;
}

// Returns an empty string for valid text, so only a non-empty result means a fault. The text
// reports the byte index where the first bad sequence starts.
std::string utf8_fault(const unsigned char* bytes, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);
  for (std::size_t i = 0; i < size;) {
    const auto seq = next_utf8(text, i);
    if (seq.truncated) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
    if (!seq.valid)
      return fmt::format("invalid utf-8 sequence of {} bytes from index {}", seq.length, i);
    i += seq.length;
  }
  return {};
}

// The schema text may hold several statements, and they run in order. The loop ends when the tail
// is empty or holds only blanks.
Expected<void, StorageError> init_db(const std::string& path) {
  Connection conn;
  if (auto r = open_connection(path, conn); !r) return r;

  std::string_view rest = SCHEMA_SQL;
  while (!rest.empty()) {
    Statement st;
    std::string_view tail;
    if (auto r = prepare(conn.db, rest, st, &tail); !r) return r;
    // The Statement is recreated on each pass of the loop, so each prepared statement is finalized
    // before the next one is prepared.
    if (st.stmt == nullptr) break;  // only blanks or comments were left
    int rc = sqlite3_step(st.stmt);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return unexpected(failure_from(conn.db));
    rest = tail;
  }

  // An up-to-date table refuses all four as duplicate columns; that is the normal case.
  for (const char* column : LATENCY_COLUMNS) {
    (void)run_without_params(conn.db, fmt::format(fmt::runtime(ADD_COLUMN_TEMPLATE), column));
  }
  return {};
}

// The statement has eleven parameters, in the order of INSERT_SQL's column list, and the count is
// checked before any of them is bound.
Expected<void, StorageError> save_result(const std::string& path, const TestResult& r) {
  Connection conn;
  if (auto o = open_connection(path, conn); !o) return o;
  Statement st;
  if (auto p = prepare(conn.db, INSERT_SQL, st); !p) return p;
  if (sqlite3_bind_parameter_count(st.stmt) != COLUMN_COUNT)
    return unexpected(failure_of_code(SQLITE_RANGE));

  sqlite3* db = conn.db;
  sqlite3_stmt* s = st.stmt;
  Status bound;
  // The first bind that fails stops the chain, and its error is returned; the later parameters are
  // not bound.
  if (!(bound = bind_text(db, s, 1, r.id)) || !(bound = bind_text(db, s, 2, r.timestamp)) ||
      !(bound = bind_text(db, s, 3, r.remote_name)) || !(bound = bind_text(db, s, 4, r.remote_ip)) ||
      !(bound = bind_double(db, s, 5, r.upload_mbps)) || !(bound = bind_double(db, s, 6, r.download_mbps)))
    return bound;
  // Same 64 bits: values from 2^63 up are stored as negative integers and read back unchanged.
  if (sqlite3_bind_int64(s, 7, static_cast<sqlite3_int64>(r.duration_secs)) != SQLITE_OK)
    return unexpected(failure_from(db));
  // The four latency fields use the same chain and are stored as REAL, like the speeds.
  if (!(bound = bind_double(db, s, 8, r.latency_min_ms)) || !(bound = bind_double(db, s, 9, r.latency_avg_ms)) ||
      !(bound = bind_double(db, s, 10, r.latency_max_ms)) ||
      !(bound = bind_double(db, s, 11, r.latency_jitter_ms)))
    return bound;

  // An INSERT returns no rows, so SQLITE_ROW counts as a failure here; a duplicate id fails the
  // step with a constraint error.
  int rc = sqlite3_step(s);
  Status result;
  if (rc == SQLITE_ROW) {
    result = unexpected(failure_of_code(SQLITE_ROW));
  } else if (rc != SQLITE_DONE) {
    result = unexpected(failure_from(db));
  }
  sqlite3_reset(s);
  return result;
}

// Reads the columns in the order of LISTING_SQL and stops at the first one that has the wrong
// type.
Expected<TestResult, StorageError> read_history_row(sqlite3_stmt* row) {
  TestResult r;
  Status s;
  if (!(s = read_text(row, 0, r.id)) || !(s = read_text(row, 1, r.timestamp)) ||
      !(s = read_text(row, 2, r.remote_name)) || !(s = read_text(row, 3, r.remote_ip)) ||
      !(s = read_float(row, 4, r.upload_mbps)) || !(s = read_float(row, 5, r.download_mbps)))
    return unexpected(std::move(s).error());
  // Duration must be stored as an INTEGER. A REAL value is refused here, even though read_float
  // would accept one.
  int type = sqlite3_column_type(row, 6);
  if (type != SQLITE_INTEGER) return unexpected(column_type_error(type, 6));
  r.duration_secs = static_cast<std::uint64_t>(sqlite3_column_int64(row, 6));
  if (!(s = read_float(row, 7, r.latency_min_ms)) || !(s = read_float(row, 8, r.latency_avg_ms)) ||
      !(s = read_float(row, 9, r.latency_max_ms)) || !(s = read_float(row, 10, r.latency_jitter_ms)))
    return unexpected(std::move(s).error());
  return r;
}

// Rows arrive newest first, by timestamp compared as text. A single bad row fails the whole load,
// and no partial list is returned.
Expected<std::vector<TestResult>, StorageError> load_history(const std::string& path) {
  Connection conn;
  if (auto o = open_connection(path, conn); !o) return unexpected(std::move(o).error());
  Statement st;
  if (auto p = prepare(conn.db, LISTING_SQL, st); !p) return unexpected(std::move(p).error());
  if (sqlite3_bind_parameter_count(st.stmt) != 0) return unexpected(failure_of_code(SQLITE_RANGE));

  std::vector<TestResult> rows;
  for (;;) {
    int rc = sqlite3_step(st.stmt);
    if (rc == SQLITE_DONE) break;
    // The error is taken from the connection before the reset, because a reset could replace the
    // connection's latest error.
    if (rc != SQLITE_ROW) {
      StorageError e = failure_from(conn.db);
      sqlite3_reset(st.stmt);
      return unexpected(std::move(e));
    }
    auto row = read_history_row(st.stmt);
    if (!row) return unexpected(std::move(row).error());
    rows.push_back(std::move(row).value());
  }
  return rows;
}

// Removes every row but keeps the table and its columns, so later saves need no new init_db.
Expected<void, StorageError> delete_history(const std::string& path) {
  Connection conn;
  if (auto o = open_connection(path, conn); !o) return o;
  return run_without_params(conn.db, DELETE_SQL);
}

// For example, 2.675 is stored in binary as slightly less than 2.675, so it is written as 2.67,
// not 2.68.
void append_two_decimals(std::string& out, double value) {
  // Fixed notation with a precision converts the exact binary value and rounds ties to even.
  // The widest finite double needs 309 integer digits.
  char buf[340];
  // The 309 integer digits plus a sign, a point and two decimals fit in 340 bytes.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 2);
  out.append(buf, end);
}

std::string history_to_csv(const std::vector<TestResult>& results) {
  // Ninety-six bytes per row are allowed for the seven numbers and the commas. The estimate only
  // sets the reserve, and the string still grows if it is too small.
  std::size_t estimate = CSV_HEADER.size();
  for (const auto& r : results)
    estimate += r.id.size() + r.timestamp.size() + r.remote_name.size() + r.remote_ip.size() + 96;
  std::string out;
  out.reserve(estimate);
  out += CSV_HEADER;
  for (const auto& r : results) {
    append_field(out, r.id);
    out += ',';
    append_field(out, r.timestamp);
    out += ',';
    append_field(out, r.remote_name);
    out += ',';
    append_field(out, r.remote_ip);
    out += ',';
    append_two_decimals(out, r.upload_mbps);
    out += ',';
    append_two_decimals(out, r.download_mbps);
    out += ',';
    append_u64(out, r.duration_secs);
    out += ',';
    append_two_decimals(out, r.latency_min_ms);
    out += ',';
    append_two_decimals(out, r.latency_avg_ms);
    out += ',';
    append_two_decimals(out, r.latency_max_ms);
    out += ',';
    append_two_decimals(out, r.latency_jitter_ms);
    out += '\n';
  }
  return out;
}

// Loads every row first, so any storage error comes back before any CSV text is built.
Expected<std::string, StorageError> history_to_csv(const std::string& path) {
  auto rows = load_history(path);
  if (!rows) return unexpected(std::move(rows).error());
  return history_to_csv(rows.value());
}

}  // namespace korimbel
