// The result history: one SQLite table of finished tests, reached through plain blocking calls that
// each open their own connection and close it before they return, and the CSV text of that history.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "records.hpp"
#include "result.hpp"

struct sqlite3_stmt;

namespace korimbel {

enum class StorageErrorKind {
  sqlite_failure,      // an SQLite call failed; `detail` holds its message
  statement_input,     // a statement was refused at a known byte offset
  sqlite_code,         // an SQLite failure without a message of its own (too long to hand over)
  column_type,         // a listed column holds a storage class its field cannot take
  text_conversion,     // a text column's bytes are not valid UTF-8
  path_nul,            // the database path contains a NUL
};

struct StorageError {
  StorageErrorKind kind = StorageErrorKind::sqlite_failure;
  int code = 0;              // extended result code, for the SQLite kinds
  std::string detail;        // SQLite's message, or the UTF-8 decoder's description
  std::string sql;           // statement_input: the statement text
  long long offset = 0;      // statement_input: byte offset; path_nul: position of the NUL
  int column_index = 0;      // column_type, text_conversion
  std::string column_name;   // column_type
  std::string storage_class; // column_type: "Null", "Integer", "Real", "Text" or "Blob"

  // The display text that callers pass on unchanged.
  std::string message() const;
};

Expected<void, StorageError> init_db(const std::string& path);
Expected<void, StorageError> save_result(const std::string& path, const TestResult& result);
// Every stored row, newest first; any bad row fails the whole listing.
Expected<std::vector<TestResult>, StorageError> load_history(const std::string& path);
Expected<void, StorageError> delete_history(const std::string& path);

// One current row of the listing statement (columns in `TestResult` field order) as a record.
Expected<TestResult, StorageError> read_history_row(sqlite3_stmt* row);

// The CSV text of a listing: header line, then one line per record in the given order. A text
// field with a comma, quote or line break is quoted (RFC 4180); one that starts with =, +, -, @, a
// tab or a carriage return is quoted with an apostrophe in front, so that no spreadsheet runs it
// as a formula. Every other field is written as it is.
std::string history_to_csv(const std::vector<TestResult>& results);
// The CSV text of the whole stored history, or the listing's error (never a partial text).
Expected<std::string, StorageError> history_to_csv(const std::string& path);

// One float as the CSV writes it: fixed, two decimals of its exact value, ties to even.
void append_two_decimals(std::string& out, double value);
// The UTF-8 decoder's description of the first fault in `bytes`, or empty when they are valid.
std::string utf8_fault(const unsigned char* bytes, std::size_t size);

}  // namespace korimbel
