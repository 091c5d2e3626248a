// History store tests: real database files in a fresh temporary folder per test, including tables
// written by other programs, concurrent callers, and the CSV text.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "descriptor_support.hpp"
#include "storage.hpp"

namespace korimbel {
namespace {

namespace fs = std::filesystem;
// INF and NaN feed the cases that check how non-finite values are refused, stored, listed and
// written as CSV text.
constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Every field except id and timestamp is fixed, so cases get distinct rows by changing those two
// and patch anything else through with(). The latency values are exact binary fractions, so they
// survive a round trip unchanged, and 0.125 is a true tie that the CSV text rounds to even as
// 0.12.
TestResult make_result(std::string id, std::string timestamp) {
  TestResult r;
  r.id = std::move(id);
  r.timestamp = std::move(timestamp);
  r.remote_name = "desk-pc";
  r.remote_ip = "192.168.1.20";
  r.upload_mbps = 941.25;
  r.download_mbps = 902.5;
  r.duration_secs = 10;
  r.latency_min_ms = 0.25;
  r.latency_avg_ms = 0.5;
  r.latency_max_ms = 1.75;
  r.latency_jitter_ms = 0.125;
  return r;
}

// The row is taken by value and changed as a copy, so a base row such as a can feed several cases
// and still appear unchanged in their expected listings.
template <class F>
TestResult with(TestResult r, F change) {
  change(r);
  return r;
}

// Bitwise comparison, so that infinities, negative zero and 2^63 all count.
void expect_same(const TestResult& a, const TestResult& b) {
  EXPECT_EQ(a.id, b.id);
  EXPECT_EQ(a.timestamp, b.timestamp);
  EXPECT_EQ(a.remote_name, b.remote_name);
  EXPECT_EQ(a.remote_ip, b.remote_ip);
  EXPECT_EQ(a.upload_mbps, b.upload_mbps);
  EXPECT_EQ(a.download_mbps, b.download_mbps);
  EXPECT_EQ(a.duration_secs, b.duration_secs);
  EXPECT_EQ(a.latency_min_ms, b.latency_min_ms);
  EXPECT_EQ(a.latency_avg_ms, b.latency_avg_ms);
  EXPECT_EQ(a.latency_max_ms, b.latency_max_ms);
  EXPECT_EQ(a.latency_jitter_ms, b.latency_jitter_ms);
}

// Each instance owns one fresh folder for a single test, so database files never leak between
// cases.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six trailing X's in place, which is why the template is a mutable
    // std::string and its data() buffer is passed.
    std::string tmpl = (fs::temp_directory_path() / "korimbel-storage-XXXXXX").string();
    // No test can run without its folder, so creation failure aborts the whole run instead of
    // failing one case.
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir_ = tmpl;
  }
  ~TempDir() {
    // The error_code overload keeps a failed cleanup from throwing out of a destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const std::string& dir() const { return dir_; }
  // Only the name is built here; the file itself is created by whichever open reaches it first.
  std::string db() const { return dir_ + "/korimbel.db"; }

 private:
  std::string dir_;
};

// Another program's access to the same file: plain SQL, results joined by "," and rows by ";".
std::string raw_sql(const std::string& path, const std::string& sql) {
  // sqlite3_open creates the file if it is absent. An empty answer means the SQL ran and returned
  // no rows, which is what setup scripts are asserted to give.
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    // A failed sqlite3_open can still hand back a handle, so it is closed before returning.
    sqlite3_close(db);
    return "open failed";
  }
  char* err = nullptr;
  // sqlite3_exec calls this once per result row. With two rows (1,x) and (2,y) the text becomes
  // "1,x;2,y", and a NULL value is spelled out so it cannot be mistaken for an empty string.
  auto collect = [](void* p, int n, char** values, char**) {
    auto* s = static_cast<std::string*>(p);
    if (!s->empty()) *s += ';';
    for (int i = 0; i < n; ++i) {
      if (i) *s += ',';
      *s += values[i] ? values[i] : "NULL";
    }
    // Returning zero tells sqlite3_exec to keep delivering rows.
    return 0;
  };
  if (sqlite3_exec(db, sql.c_str(), collect, &out, &err) != SQLITE_OK) {
    // An error replaces any rows collected so far, so a check never mixes partial output with the
    // error text.
    out = std::string("error: ") + (err ? err : "?");
    sqlite3_free(err);
  }
  sqlite3_close(db);
  return out;
}

// A table lacking the four latency columns plus one row; the migration case expects init_db to add
// those columns and list the old row with zero latencies.
const std::string OLD_SEVEN_COLUMNS =
    "CREATE TABLE test_results (id TEXT PRIMARY KEY, timestamp TEXT NOT NULL, remote_name TEXT NOT "
    "NULL, remote_ip TEXT NOT NULL, upload_mbps REAL NOT NULL, download_mbps REAL NOT NULL, "
    "duration_secs INTEGER NOT NULL);"
    "INSERT INTO test_results VALUES ('old', '2023-05-01T10:00:00Z', 'old-pc', '10.0.0.9', 50.5, "
    "60.25, 30);";

// Same column names, but no REAL affinity and no constraints: what a foreign writer may leave.
const std::string LOOSE_TABLE =
    "CREATE TABLE test_results (id, timestamp, remote_name, remote_ip, upload_mbps NUMERIC, "
    "download_mbps NUMERIC, duration_secs, latency_min_ms NUMERIC, latency_avg_ms NUMERIC, "
    "latency_max_ms NUMERIC, latency_jitter_ms NUMERIC);";

const std::string SOUND_ROW =
    "INSERT INTO test_results VALUES ('sound', '2024-01-01T00:00:00Z', 'a', 'b', 1.5, 2.5, 10, 0.1, "
    "0.2, 0.3, 0.4);";

// One scenario, run by Behaves in the order before, init_db, saves, after, clear, listing, raw
// check. An empty string means skip that step or expect success, so each case sets only the fields
// it tests.
struct StoreCase {
  std::string name;
  std::string before;                     // raw SQL run on the file before init_db
  int inits = 1;                          // how many times init_db runs
  std::string init_error;                 // expected text of the first init_db failure
  std::string path;                       // relative to the folder when set ("{dir}" prefix implied)
  std::vector<TestResult> saves;          // saved in this order
  std::vector<std::string> save_errors;   // per save: expected failure text, "" for success
  std::string after;                      // raw SQL run after the saves
  bool clear = false;                     // delete_history before listing
  std::string list_error;                 // expected listing failure, or "" for success
  std::vector<TestResult> listed;         // expected listing
  std::string raw_check;                  // raw query whose joined answer must equal raw_expect
  std::string raw_expect;
};

// By timestamp, b is newest, then a, then c from the month before, so any listing of all three
// must come back as b, a, c.
std::vector<StoreCase> store_cases() {
  const auto a = make_result("a", "2024-03-01T12:00:00.000000Z");
  const auto b = make_result("b", "2024-03-02T12:00:00.000000Z");
  const auto c = make_result("c", "2024-02-28T23:59:59.999999Z");
  std::vector<StoreCase> cases;

  // init_db alone must create all eleven columns, and clearing a table that is still empty must
  // succeed.
  cases.push_back({.name = "FreshFileListsEmptyAndClears",
                   .clear = true,
                   .raw_check = "SELECT count(*) FROM pragma_table_info('test_results')",
                   .raw_expect = "11"});
  // A second init_db over a finished table must neither fail nor add columns, and the row saved
  // after it must still list.
  cases.push_back({.name = "SecondInitChangesNothing",
                   .inits = 2,
                   .saves = {a},
                   .save_errors = {""},
                   .listed = {a},
                   .raw_check = "SELECT count(*) FROM pragma_table_info('test_results')",
                   .raw_expect = "11"});
  {
    // The migrated row is expected with 0.0 in each added latency column.
    TestResult old{"old", "2023-05-01T10:00:00Z", "old-pc", "10.0.0.9", 50.5, 60.25, 30, 0.0, 0.0, 0.0, 0.0};
    cases.push_back({.name = "SevenColumnTableIsMigrated",
                     .before = OLD_SEVEN_COLUMNS,
                     .saves = {a},
                     .save_errors = {""},
                     .listed = {a, old},
                     .raw_check = "SELECT group_concat(name) FROM pragma_table_info('test_results')",
                     .raw_expect = "id,timestamp,remote_name,remote_ip,upload_mbps,download_mbps,"
                                   "duration_secs,latency_min_ms,latency_avg_ms,latency_max_ms,"
                                   "latency_jitter_ms"});
  }
  // SQLite stores a bound NaN as NULL, so NOT NULL refuses the row. The message names upload_mbps,
  // not latency_avg_ms, so the expected column is the earlier one in table order. Neither refused
  // save leaves a row, so only c is counted.
  cases.push_back({.name = "NanIsRefusedNamingFirstNanColumn",
                   .saves = {with(a, [](TestResult& r) { r.upload_mbps = NaN; r.latency_avg_ms = NaN; }),
                             with(b, [](TestResult& r) { r.latency_jitter_ms = NaN; }), c},
                   .save_errors = {"NOT NULL constraint failed: test_results.upload_mbps",
                                   "NOT NULL constraint failed: test_results.latency_jitter_ms", ""},
                   .listed = {c},
                   .raw_check = "SELECT count(*) FROM test_results",
                   .raw_expect = "1"});
  {
    // Both infinities must be stored as REAL and listed unchanged, and signed zero must also come
    // back.
    auto inf = with(a, [](TestResult& r) {
      r.upload_mbps = INF;
      r.download_mbps = -INF;
      r.latency_max_ms = INF;
      r.latency_min_ms = -0.0;
    });
    cases.push_back({.name = "InfinityRoundTrips", .saves = {inf}, .save_errors = {""}, .listed = {inf}});
  }
  {
    // SQLite integers are signed 64-bit, so the same bits read back as -9223372036854775808 for
    // 2^63 and -1 for the maximum. Ordered newest first, big (from b) precedes max (from a), which
    // fixes the joined text. The listing must convert both back to the unsigned values.
    auto big = with(b, [](TestResult& r) { r.duration_secs = std::uint64_t{1} << 63; });
    auto max = with(a, [](TestResult& r) { r.duration_secs = std::numeric_limits<std::uint64_t>::max(); });
    cases.push_back({.name = "DurationAboveSignedRangeRoundTrips",
                     .saves = {big, max},
                     .save_errors = {"", ""},
                     .listed = {big, max},
                     .raw_check = "SELECT group_concat(duration_secs) FROM "
                                  "(SELECT duration_secs FROM test_results ORDER BY timestamp DESC)",
                     .raw_expect = "-9223372036854775808,-1"});
  }
  // One foreign row holding 1.5 in duration_secs makes the entire listing fail, naming column
  // index 6, rather than skipping that row.
  cases.push_back({.name = "RealInDurationFailsWholeListing",
                   .saves = {a},
                   .save_errors = {""},
                   .after = "INSERT INTO test_results VALUES ('r', '2020-01-01T00:00:00Z', 'n', 'i', 1, "
                            "2, 1.5, 0, 0, 0, 0);",
                   .list_error = "Invalid column type Real at index: 6, name: duration_secs",
                   .raw_check = "SELECT typeof(duration_secs) FROM test_results WHERE id = 'r'",
                   .raw_expect = "real"});
  {
    // Integers read from float columns become doubles. 2^53 + 1 has no exact double, so the value
    // listed for latency_max_ms is 2^53, while typeof still reports integer for the stored values.
    TestResult ints{"i", "2024-01-01T00:00:00Z", "n", "ip", 5.0, -7.0, 3, 1.0, 2.0, 9007199254740993.0, 0.0};
    ints.latency_max_ms = 9007199254740992.0;  // 2^53 + 1 converts to the nearest double
    cases.push_back({.name = "IntegerInFloatColumnIsAccepted",
                     .before = LOOSE_TABLE +
                               "INSERT INTO test_results VALUES ('i', '2024-01-01T00:00:00Z', 'n', 'ip', 5, "
                               "-7, 3, 1, 2, 9007199254740993, 0);",
                     .listed = {ints},
                     .raw_check = "SELECT typeof(upload_mbps), typeof(latency_max_ms) FROM test_results",
                     .raw_expect = "integer,integer"});
  }
  // LOOSE_TABLE has no NOT NULL, so a NULL remote_ip goes in and is refused only when listed, at
  // column index 3.
  cases.push_back({.name = "NullAndBlobAreColumnTypeMismatches",
                   .before = LOOSE_TABLE +
                             "INSERT INTO test_results VALUES ('n', '2024-01-01T00:00:00Z', 'n', NULL, 1, 2, "
                             "3, 0, 0, 0, 0);",
                   .list_error = "Invalid column type Null at index: 3, name: remote_ip"});
  // A blob keeps its storage class even in a TEXT column, so the listing refuses it at column 0.
  cases.push_back({.name = "BlobInTextColumnIsMismatch",
                   .after = "INSERT INTO test_results VALUES (x'41', 't', 'n', 'i', 1, 2, 3, 0, 0, 0, 0);",
                   .list_error = "Invalid column type Blob at index: 0, name: id"});
  {
    // The second save under an existing id fails on the primary key, and the first row's values
    // stay; nothing is replaced.
    auto changed = with(a, [](TestResult& r) { r.remote_name = "other"; r.upload_mbps = 1.0; });
    cases.push_back({.name = "DuplicateIdIsRefusedAndRowKept",
                     .saves = {a, changed},
                     .save_errors = {"", "UNIQUE constraint failed: test_results.id"},
                     .listed = {a}});
  }
  // SQLite cannot create a file in a folder that does not exist, so init, save and listing all
  // report the same message with the full path filled in.
  cases.push_back({.name = "MissingFolderCannotOpen",
                   .init_error = "unable to open database file: {dir}/missing/korimbel.db",
                   .path = "/missing/korimbel.db",
                   .saves = {a},
                   .save_errors = {"unable to open database file: {dir}/missing/korimbel.db"},
                   .list_error = "unable to open database file: {dir}/missing/korimbel.db"});
  // The path holds six characters, one of them NUL. The refusal reports the NUL's offset in the
  // whole path, so with a six-character folder name the path is folder plus "/k" and {nul} becomes
  // 8.
  cases.push_back({.name = "PathWithNulIsRefused",
                   .init_error = "nul byte found in provided data at position: {nul}",
                   .path = std::string("/k\0.db", 6),
                   .list_error = "nul byte found in provided data at position: {nul}"});
  // Saved as a, b, c but listed by timestamp, newest first.
  cases.push_back({.name = "ListsNewestFirst",
                   .saves = {a, b, c},
                   .save_errors = {"", "", ""},
                   .listed = {b, a, c}});
  {
    // Empty strings must stay TEXT, not turn into NULL, or the listing would refuse them as a type
    // mismatch.
    auto empty = with(a, [](TestResult& r) { r.remote_name = ""; r.remote_ip = ""; });
    cases.push_back({.name = "EmptyTextStaysText",
                     .saves = {empty},
                     .save_errors = {""},
                     .listed = {empty},
                     .raw_check = "SELECT typeof(remote_name) FROM test_results",
                     .raw_expect = "text"});
  }
  // CAST to TEXT stores the bytes unchecked, so the fault shows only when listing. The message
  // holds two numbers: the column index, then the byte offset inside the value.
  cases.push_back({.name = "InvalidUtf8InTextColumn",
                   .after = "INSERT INTO test_results VALUES ('u', 't', CAST(x'41ff' AS TEXT), 'i', 1, 2, 3, "
                            "0, 0, 0, 0);",
                   .list_error = "Conversion error from type Text at index: 2, invalid utf-8 sequence of 1 "
                                 "bytes from index 1"});
  // Here the value ends partway through a sequence that begins at byte 2, which is reported as
  // incomplete rather than invalid.
  cases.push_back({.name = "TruncatedUtf8InTextColumn",
                   .after = "INSERT INTO test_results VALUES ('u', 't', 'n', CAST(x'3130c3' AS TEXT), 1, 2, "
                            "3, 0, 0, 0, 0);",
                   .list_error = "Conversion error from type Text at index: 3, incomplete utf-8 byte "
                                 "sequence from index 2"});
  // The count query would answer with an error if the table were dropped, so "0" also shows that
  // clearing keeps the table.
  cases.push_back({.name = "ClearRemovesEveryRow",
                   .saves = {a, b},
                   .save_errors = {"", ""},
                   .clear = true,
                   .raw_check = "SELECT count(*) FROM test_results",
                   .raw_expect = "0"});
  // The file vanished after start-up: the open makes a new empty one without the table.
  cases.push_back({.name = "NoTableWithoutInit",
                   .inits = 0,
                   .saves = {a},
                   .save_errors = {"no such table: test_results"},
                   .list_error = "no such table: test_results"});
  // A foreign table lacking a listed column: the statement is refused at a known offset.
  cases.push_back({.name = "ForeignTableWithoutColumnRefusesListing",
                   .before = "CREATE TABLE test_results (id TEXT PRIMARY KEY, timestamp TEXT);",
                   .list_error = "no such column: remote_name in SELECT id, timestamp, remote_name, "
                                 "remote_ip, upload_mbps, download_mbps, duration_secs,\n"
                                 "                latency_min_ms, latency_avg_ms, latency_max_ms, "
                                 "latency_jitter_ms\n         FROM test_results\n         ORDER BY "
                                 "timestamp DESC at offset 22"});
  return cases;
}

// Found by argument-dependent lookup, so gtest shows a failing parameter by its case name instead
// of a byte dump.
void PrintTo(const StoreCase& c, std::ostream* os) { *os << c.name; }

class StoreTable : public ::testing::TestWithParam<StoreCase> {};

// Every {dir} is replaced with the case's folder and the first {nul} with the NUL offset; only the
// NUL case uses {nul}.
std::string fill(std::string text, const std::string& dir, std::size_t nul) {
  for (auto at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}"))
    text.replace(at, 5, dir);
  if (auto at = text.find("{nul}"); at != std::string::npos) text.replace(at, 5, std::to_string(nul));
  return text;
}

TEST_P(StoreTable, Behaves) {
  const StoreCase& c = GetParam();
  TempDir tmp;
  // Custom paths start with "/" and are appended directly to the folder.
  const std::string path = c.path.empty() ? tmp.db() : tmp.dir() + c.path;
  // npos when the path has no NUL.
  const std::size_t nul = path.find('\0');
  auto text = [&](const std::string& t) { return fill(t, tmp.dir(), nul); };

  if (!c.before.empty()) {
    // The setup SQL goes to the default file, not to path; only cases that keep the default path
    // set it.
    ASSERT_EQ(raw_sql(tmp.db(), c.before), "");
  }
  // The loop stops at the first expected failure, so a failing init_db is tried once however large
  // inits is.
  for (int i = 0; i < c.inits; ++i) {
    auto r = init_db(path);
    if (c.init_error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), text(c.init_error));
      break;
    }
  }
  // Each save needs its own expectation, or the indexing below would read past save_errors.
  ASSERT_EQ(c.saves.size(), c.save_errors.size());
  for (std::size_t i = 0; i < c.saves.size(); ++i) {
    auto r = save_result(path, c.saves[i]);
    if (c.save_errors[i].empty()) {
      // EXPECT keeps later saves and the listing running after a bad save. The streamed message,
      // and with it error(), is evaluated only when the check fails.
      EXPECT_TRUE(r) << "save " << i << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << "save " << i;
      EXPECT_EQ(r.error().message(), text(c.save_errors[i])) << "save " << i;
    }
  }
  if (!c.after.empty()) {
    ASSERT_EQ(raw_sql(path, c.after), "");
  }
  if (c.clear) {
    auto r = delete_history(path);
    ASSERT_TRUE(r) << r.error().message();
  }

  auto listed = load_history(path);
  if (c.list_error.empty()) {
    ASSERT_TRUE(listed) << listed.error().message();
    ASSERT_EQ(listed->size(), c.listed.size());
    for (std::size_t i = 0; i < c.listed.size(); ++i) expect_same((*listed)[i], c.listed[i]);
  } else {
    ASSERT_FALSE(listed);
    // history_to_csv reads the same rows, so it must fail with exactly the listing's message
    // rather than return partial text.
    EXPECT_EQ(listed.error().message(), text(c.list_error));
    // The CSV text fails the same way: no partial text.
    auto csv = history_to_csv(path);
    ASSERT_FALSE(csv);
    EXPECT_EQ(csv.error().message(), text(c.list_error));
  }
  if (!c.raw_check.empty()) {
    // Run last, so the raw view reflects the file after every operation in the case.
    EXPECT_EQ(raw_sql(path, c.raw_check), c.raw_expect);
  }
}

// gtest requires each generated name to be unique and made of letters, digits and underscores; the
// case names meet this.
INSTANTIATE_TEST_SUITE_P(Cases, StoreTable, ::testing::ValuesIn(store_cases()),
                         [](const auto& info) { return info.param.name; });

// Masking with 0xff strips the extended part of a code and leaves the primary one.
TEST(StorageError, KindsCarryTheirCodes) {
  TempDir tmp;
  auto r = init_db(tmp.dir() + "/missing/korimbel.db");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StorageErrorKind::sqlite_failure);
  EXPECT_EQ(r.error().code & 0xff, SQLITE_CANTOPEN);

  ASSERT_TRUE(init_db(tmp.db()));
  ASSERT_TRUE(save_result(tmp.db(), make_result("a", "t")));
  auto dup = save_result(tmp.db(), make_result("a", "t"));
  ASSERT_FALSE(dup);
  // Equality with the full extended constant shows that code keeps extended codes, not just
  // primary ones.
  EXPECT_EQ(dup.error().code, SQLITE_CONSTRAINT_PRIMARYKEY);  // extended codes are on

  // A sqlite_code error built by hand must still produce SQLite's text for the code, here 18.
  StorageError too_big{.kind = StorageErrorKind::sqlite_code, .code = SQLITE_TOOBIG};
  EXPECT_EQ(too_big.message(), "Error code 18: string or blob too big");
}

// With no descriptor left, the text says so instead of SQLite's bare "unable to open".
TEST(StorageError, DescriptorsRunOutTheTextNamesTheCause) {
  TempDir tmp;
  ASSERT_TRUE(init_db(tmp.db()));
  // The listing assigns to rows inside the scope below, so rows needs a value before that scope
  // opens.
  Expected<std::vector<TestResult>, StorageError> rows = std::vector<TestResult>{};
  {
    korimbel::testing::DescriptorsUsedUp used_up;
    // Only this load runs while used_up exists.
    rows = load_history(tmp.db());
  }
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().message(),
            "unable to open database file (Too many open files): " + tmp.db());
  // Once used_up's scope has ended, the same load must succeed again.
  EXPECT_TRUE(load_history(tmp.db()));
}

// Savers, listers and a clearer at once. Whatever a save answered as stored after the last clear
// had finished must be listed, and every listed row must be exactly what was saved under its id.
// Savers keep going until the clears are over, so clears always overlap saves and saves follow.
TestResult planned_result(int saver, int i) {
  // Every field follows from the saver and index, so a lister can rebuild the expected row from
  // the id alone. Saver 2, index 125 gives hour 02, minute 02, second 05, microseconds 000125,
  // upload 2125.5, duration 200125 and id "id-2-125".
  char ts[48];
  std::snprintf(ts, sizeof ts, "2024-01-01T%02d:%02d:%02d.%06dZ", saver, i / 60 % 60, i % 60, i);
  auto r = make_result("id-" + std::to_string(saver) + "-" + std::to_string(i), ts);
  r.upload_mbps = saver * 1000.0 + i + 0.5;
  r.duration_secs = static_cast<std::uint64_t>(saver * 100000 + i);
  return r;
}

TEST(StorageConcurrency, NothingAnsweredAsSavedIsLost) {
  TempDir tmp;
  const std::string path = tmp.db();
  ASSERT_TRUE(init_db(path));

  constexpr int SAVERS = 4, LISTERS = 2, CLEARS = 6, SAVES_AFTER = 5, MAX_SAVES = 1000;
  // start is a tick of the shared logical clock taken just before the save is called, and ok is
  // its answer.
  struct Attempt { int saver, i; std::uint64_t start; bool ok; };
  std::vector<std::vector<Attempt>> attempts(SAVERS);
  // The clock ticks on every save start and every successful clear, so a save whose start exceeds
  // last_clear_done began after the last clear had finished.
  std::atomic<std::uint64_t> clock{0};
  std::atomic<std::uint64_t> last_clear_done{0};
  std::atomic<bool> clearing_done{false}, saving_done{false};
  std::atomic<int> other_failures{0}, busy_failures{0}, corrupt_rows{0};
  std::mutex failures_mutex;
  std::vector<std::string> failures;
  // Busy time-outs count as answered failures and are only recorded. Other failures keep their
  // code and text under the mutex and are reported from the main thread at the end.
  auto note_failure = [&](const char* op, const StorageError& e) {
    ((e.code & 0xff) == SQLITE_BUSY ? busy_failures : other_failures)++;
    std::lock_guard lock(failures_mutex);
    if ((e.code & 0xff) != SQLITE_BUSY) failures.push_back(std::string(op) + ": " + std::to_string(e.code) + " " + e.message());
  };

  // A busy time-out (5 s) is an answered failure, not a loss. Saves overlap the clears and some
  // follow the last one by the order of events, not by how the threads happen to be scheduled; the
  // deadline only bounds the waits for that order.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Polls every millisecond and gives up at the deadline, so a wait can never hang; an order that
  // did not happen is caught by the count checks at the end.
  auto wait_until = [&](auto&& ready) {
    while (!ready() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  std::vector<std::thread> savers, others;
  for (int s = 0; s < SAVERS; ++s)
    savers.emplace_back([&, s] {
      auto save = [&](int i) {
        std::uint64_t start = ++clock;
        auto r = save_result(path, planned_result(s, i));
        // Each saver pushes only into its own vector, so attempts needs no lock.
        attempts[static_cast<std::size_t>(s)].push_back({s, i, start, bool(r)});
        if (!r) note_failure("save", r.error());
      };
      int i = 0;
      // clearing_done is set only after the final ++clock of the clearer, so every save begun
      // after this loop and the wait gets a start above last_clear_done.
      for (; i < MAX_SAVES && !clearing_done.load(); ++i) save(i);
      wait_until([&] { return clearing_done.load(); });
      for (int k = 0; k < SAVES_AFTER; ++k, ++i) save(i);
    });
  for (int l = 0; l < LISTERS; ++l)
    others.emplace_back([&] {
      while (!saving_done.load()) {
        auto rows = load_history(path);
        if (!rows) { note_failure("list", rows.error()); continue; }
        for (const auto& row : *rows) {
          // Ids look like "id-S-I": searching from offset 3 finds the dash after the saver number,
          // so "id-2-125" yields saver 2 and index 125.
          auto dash = row.id.find('-', 3);
          auto p = planned_result(std::stoi(row.id.substr(3, dash - 3)), std::stoi(row.id.substr(dash + 1)));
          // Any listed row whose fields differ from what was planned for its id shows a torn or
          // mixed write.
          if (row.timestamp != p.timestamp || row.upload_mbps != p.upload_mbps ||
              row.duration_secs != p.duration_secs || row.remote_name != p.remote_name)
            ++corrupt_rows;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  others.emplace_back([&] {
    for (int i = 0; i < CLEARS; ++i) {
      // Every clear follows saves begun since the one before.
      const std::uint64_t seen = clock.load();
      // Each clear waits until SAVERS more saves have started, so every clear has saves begun
      // since the one before.
      wait_until([&] { return clock.load() >= seen + SAVERS; });
      auto r = delete_history(path);
      // Only a successful clear moves last_clear_done; a failed one cannot have removed committed
      // rows.
      if (r) last_clear_done = ++clock; else note_failure("clear", r.error());
    }
    clearing_done = true;
  });
  for (auto& t : savers) t.join();
  // Savers are joined first, so the listers keep reading until the last save has answered.
  saving_done = true;
  for (auto& t : others) t.join();

  auto rows = load_history(path);
  ASSERT_TRUE(rows) << rows.error().message();
  std::set<std::string> present;
  for (const auto& r : *rows) present.insert(r.id);
  int must_have = 0, overlapped = 0;
  for (const auto& list : attempts)
    for (const auto& a : list) {
      std::string id = planned_result(a.saver, a.i).id;
      if (!a.ok) {
        // A save answered as failed must leave no row, whether or not a clear followed it.
        EXPECT_EQ(present.count(id), 0u) << id << " failed but is stored";
      } else if (a.start > last_clear_done.load()) {
        ++must_have;
        EXPECT_EQ(present.count(id), 1u) << id << " answered as saved but lost";
      } else {
        // Successful saves that began before the last clear finished may have been cleared, so
        // they are counted but not checked.
        ++overlapped;
      }
    }
  // Both counts must be positive, or the run did not produce the interleaving the test is meant to
  // exercise.
  EXPECT_GT(must_have, 0) << "no save followed the last clear";
  EXPECT_GT(overlapped, 0) << "no save overlapped the clears";
  EXPECT_EQ(corrupt_rows.load(), 0);
  EXPECT_EQ(other_failures.load(), 0);
  // The busy count goes into the test report as a property, not a failure.
  RecordProperty("busy_failures", busy_failures.load());
  for (const auto& f : failures) ADD_FAILURE() << f;
}

// The decoder's descriptions, including the sequences that look valid but are not.
TEST(Utf8Fault, DescribesFirstFault) {
  // Valid input, an embedded NUL included, gives an empty string. Otherwise the text gives where
  // the faulty sequence starts, and input that ends mid-sequence is reported as incomplete.
  struct Case { std::string bytes; std::string fault; };
  const Case cases[] = {
      {"plain ascii", ""},
      {"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80", ""},
      {std::string("nul\0inside", 10), ""},
      {"\xff", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ab\x80", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"a\xc3", "incomplete utf-8 byte sequence from index 1"},
      {"\xe2\x82", "incomplete utf-8 byte sequence from index 0"},
      {"\xe2\x28\xa1", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xe2\x82\x28", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xf0\x9f\x98\x28", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xf0\x9f\x98", "incomplete utf-8 byte sequence from index 0"},
      {"\xc0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong NUL
      {"\xe0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // overlong
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
      {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
      {"\xf5\x80\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
  };
  // The decoder takes unsigned bytes, and PrintToString shows the input with escapes when a case
  // fails.
  for (const auto& c : cases)
    EXPECT_EQ(utf8_fault(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size()), c.fault)
        << "bytes: " << ::testing::PrintToString(c.bytes);
}

// Column order matches the table; the header alone is 138 bytes including its newline.
const std::string HEADER =
    "id,timestamp,remote_name,remote_ip,upload_mbps,download_mbps,duration_secs,latency_min_ms,"
    "latency_avg_ms,latency_max_ms,latency_jitter_ms\n";

// Rounding uses the double's exact binary value. 0.125 and 0.375 are exact ties and go to the even
// digit, while 2.675 and 1.005 are stored just below their literals and round down.
TEST(HistoryCsv, TwoDecimalsOfTheExactValueTiesToEven) {
  struct Case { double value; const char* text; };
  const Case cases[] = {
      {0.125, "0.12"},  {0.375, "0.38"},  {2.675, "2.67"},  {93.125, "93.12"},
      {0.0, "0.00"},    {0.004, "0.00"},  {0.005, "0.01"},  {1.005, "1.00"},
      {1.5, "1.50"},    {0.5, "0.50"},    {-1.005, "-1.00"}, {-2.5, "-2.50"},
      {941.25, "941.25"}, {1e20, "100000000000000000000.00"},
      {1000000000000000.125, "1000000000000000.12"},  // a tie at the precision's edge
      {1.8446744073709552e19, "18446744073709551616.00"},
      {INF, "inf"},     {-INF, "-inf"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_two_decimals(out, c.value);
    EXPECT_EQ(out, c.text) << "value " << ::testing::PrintToString(c.value);
  }
}

TEST(HistoryCsv, EmptyHistoryIsTheHeaderAlone) {
  // The vector overload and the file overload must agree on an empty history.
  EXPECT_EQ(history_to_csv(std::vector<TestResult>{}), HEADER);
  EXPECT_EQ(HEADER.size(), 138u);
  TempDir tmp;
  ASSERT_TRUE(init_db(tmp.db()));
  auto csv = history_to_csv(tmp.db());
  ASSERT_TRUE(csv) << csv.error().message();
  EXPECT_EQ(*csv, HEADER);
}

TEST(HistoryCsv, LinesFromTheStoreNewestFirst) {
  TempDir tmp;
  ASSERT_TRUE(init_db(tmp.db()));
  TestResult older{"0f8fad5b-d9cb-469f-a165-70867728950e", "2024-05-01T08:00:00Z", "lab", "10.0.0.2",
                   93.125, 0.0, 10, 0.375, 1.5, 2.675, 0.004};
  TestResult newer{"7c9e6679-7425-40de-944b-e07fc1f90ae7", "2024-05-02T08:00:00Z", "lab", "10.0.0.3",
                   INF, 12.0, std::numeric_limits<std::uint64_t>::max(), 0.0, 0.0, 0.0, 0.0};
  ASSERT_TRUE(save_result(tmp.db(), older));
  ASSERT_TRUE(save_result(tmp.db(), newer));
  auto csv = history_to_csv(tmp.db());
  ASSERT_TRUE(csv) << csv.error().message();
  // The newer row comes first; the maximum duration prints as its full unsigned value, not the -1
  // stored, and infinity as inf.
  EXPECT_EQ(*csv, HEADER +
                      "7c9e6679-7425-40de-944b-e07fc1f90ae7,2024-05-02T08:00:00Z,lab,10.0.0.3,inf,12.00,"
                      "18446744073709551615,0.00,0.00,0.00,0.00\n"
                      "0f8fad5b-d9cb-469f-a165-70867728950e,2024-05-01T08:00:00Z,lab,10.0.0.2,93.12,0.00,"
                      "10,0.38,1.50,2.67,0.00\n");
}

// Names come from other computers: only fields holding a comma, quote or line break, or starting
// as a spreadsheet formula does, are quoted; everything else stays byte for byte.
TEST(HistoryCsv, QuotesOnlyFieldsThatWouldBreakTheLineOrRunAsAFormula) {
  struct Case { std::string name; std::string field; };
  const Case cases[] = {
      {"desk-pc", "desk-pc"},
      {"", ""},
      {"caf\xc3\xa9 'pc' ;x", "caf\xc3\xa9 'pc' ;x"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"\"", "\"\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"cr\rhere", "\"cr\rhere\""},
      // A spreadsheet would run these; the apostrophe makes each a text cell.
      {"=cmd|' /C calc'!A0", "\"'=cmd|' /C calc'!A0\""},
      {"+1+1", "\"'+1+1\""},
      {"-2+3", "\"'-2+3\""},
      {"@SUM(A1)", "\"'@SUM(A1)\""},
      {"\t=1", "\"'\t=1\""},
      {"\r=1", "\"'\r=1\""},
      {"=a,\"b\"", "\"'=a,\"\"b\"\"\""},
      // Only the first character counts.
      {"pc=1+2", "pc=1+2"},
      {" =1", " =1"},
      {"'quoted", "'quoted"},
  };
  for (const auto& c : cases) {
    // The rest of the expected line follows from make_result; jitter 0.125 prints as 0.12 by
    // tie-to-even.
    TestResult r = make_result("id1", "2024-01-01T00:00:00Z");
    r.remote_name = c.name;
    EXPECT_EQ(history_to_csv({r}),
              HEADER + "id1,2024-01-01T00:00:00Z," + c.field + ",192.168.1.20,941.25,902.50,10,0.25,0.50,1.75,0.12\n")
        << "name: " << ::testing::PrintToString(c.name);
  }
  // The same quoting rule covers id, timestamp and remote_ip, so a comma, a quote or a line break
  // in any of them gets the field quoted.
  TestResult all = make_result("i,d", "t\"s");
  all.remote_ip = "1.2.3.4\n";
  EXPECT_EQ(history_to_csv({all}), HEADER +
                                       "\"i,d\",\"t\"\"s\",desk-pc,\"1.2.3.4\n\",941.25,902.50,10,0.25,0.50,1.75,"
                                       "0.12\n");
  // Every text field is guarded; the numbers, negative ones included, are written as they are.
  TestResult formulas = make_result("=id", "+ts");
  // remote_name stays desk-pc and bare, so only the three text fields starting with a formula
  // character gain quotes and an apostrophe.
  formulas.remote_ip = "@ip";
  formulas.upload_mbps = -1.5;
  formulas.download_mbps = -INF;
  EXPECT_EQ(history_to_csv({formulas}),
            HEADER + "\"'=id\",\"'+ts\",desk-pc,\"'@ip\",-1.50,-inf,10,0.25,0.50,1.75,0.12\n");
}

}  // namespace
}  // namespace korimbel
