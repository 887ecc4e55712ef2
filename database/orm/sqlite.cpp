/*
 * Wraps one SQLite connection, its prepared statements and a write-transaction guard, reporting
 * outcomes as stored result codes instead of exceptions. A dbo opens the connection and copies
 * codes from it and from its statements into its own result_code_, which callers test after a
 * query. Statements go through prepare, bind, step and column reads, and hold a shared reference
 * to a shared dbo so that the connection outlives them. Column lookups by name go through a cache
 * that learns the order in which a row reader asks. The guard sends BEGIN, COMMIT and ROLLBACK
 * through the dbo and keeps the code that explains a failure from being overwritten.
 */
#include "database/orm/sqlite.h"

#include <cstdio>
#include <cstring>
#include <span>
#include <sqlite3.h>

namespace orm {

// ---- sqlite_connection ------------------------------------------------------------------

sqlite_connection::~sqlite_connection()
{
    close();
}

// Expects no open handle, because handle_ is overwritten. SQLite normally sets it even when
// opening fails, so the error text can still be read and close() still has something to release.
void sqlite_connection::open(const std::string& path, int flags, bool create)
{
    check(sqlite3_open_v2(path.c_str(), &handle_,
                          flags | SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0), nullptr));
}

void sqlite_connection::set_busy_timeout(int milliseconds)
{
    // Stored before the call, so busy_timeout() gives the requested value even when there is no
    // handle and the code becomes SQLITE_MISUSE.
    busy_timeout_ms_ = milliseconds;
    check(handle_ ? sqlite3_busy_timeout(handle_, milliseconds) : SQLITE_MISUSE);
}

int sqlite_connection::exec(const std::string& sql, std::string* error_text)
{
    if (trace_)
        std::fprintf(stderr, "SQL_EXEC(%p): %s\n", static_cast<void*>(handle_), sql.c_str());
    char* message = nullptr;
    // Without a handle (SQLite could not even allocate one) there is nothing to run on.
    int code = handle_ ? sqlite3_exec(handle_, sql.c_str(), nullptr, nullptr, &message) : SQLITE_MISUSE;
    result_code_ = code;
    if (message) {
        if (error_text)
            *error_text = message;
        // The message is allocated by SQLite and belongs to the caller of sqlite3_exec, so it is
        // freed whether or not error_text took a copy.
        sqlite3_free(message);
    }
    return check(code);
}

int sqlite_connection::check(int code)
{
    result_code_ = code;
    if (trace_ && is_error_code(code))
        std::fprintf(stderr, "SQL_ERROR(%p - %d): %s\n", static_cast<void*>(handle_), code, error_message());
    return code;
}

void sqlite_connection::close()
{
    if (!handle_)
        return;
    // This first attempt refuses with SQLITE_BUSY while statements are unfinalized. That code
    // stays in result_code_, although the deferred close below then lets go of the handle.
    result_code_ = sqlite3_close(handle_);
    // A connection with statements still open stays usable; SQLite keeps it until they go.
    if (result_code_ == SQLITE_OK)
        handle_ = nullptr;
    else {
        sqlite3_close_v2(handle_);
        handle_ = nullptr;
    }
}

const char* sqlite_connection::error_message() const
{
    return handle_ ? sqlite3_errmsg(handle_) : "out of memory";
}

bool sqlite_connection::in_transaction() const
{
    // Autocommit is switched off by BEGIN and comes back on with COMMIT or ROLLBACK, so 0 means a
    // transaction is open.
    return handle_ && sqlite3_get_autocommit(handle_) == 0;
}

std::int64_t sqlite_connection::last_insert_rowid() const
{
    return handle_ ? sqlite3_last_insert_rowid(handle_) : 0;
}

// ---- statement ---------------------------------------------------------------------------

namespace {
// Gives null when the connection has no owner or the dbo is not held by a shared_ptr. A statement
// then keeps nothing alive and must not outlive its connection.
std::shared_ptr<dbo> shared_owner(const sqlite_connection& connection)
{
    return connection.owner() ? connection.owner()->weak_from_this().lock() : nullptr;
}
} // namespace

statement::statement(sqlite_connection& connection) : connection_(&connection), keep_(shared_owner(connection))
{
}

statement::statement(sqlite_connection& connection, const std::string& sql)
    : connection_(&connection), keep_(shared_owner(connection))
{
    // A constructor cannot return the code, so callers look at result_code() or is_prepared()
    // afterwards.
    prepare(sql);
}

statement::~statement()
{
    // Runs before the members are destroyed, so keep_ still holds a shared dbo, and with it the
    // connection, while the handle is finalized.
    finalize();
}

int statement::finalize()
{
    if (handle_) {
        // sqlite3_finalize repeats the error of the latest evaluation, so a failure code here does
        // not mean that the release failed.
        result_code_ = sqlite3_finalize(handle_);
        handle_ = nullptr;
    }
    names_.valid = false;
    return result_code_;
}

// The code is kept in the statement alone; the connection's own result_code_ does not change.
int statement::check(int code)
{
    result_code_ = code;
    if (connection_->trace() && is_error_code_value(code))
        std::fprintf(stderr, "SQL_ERROR(%p - %d): %s\n", static_cast<void*>(connection_->handle()), code,
                     connection_->error_message());
    return code;
}

int statement::prepare(const std::string& sql)
{
    if (connection_->trace())
        std::fprintf(stderr, "SQL_STMT(%p): %s\n", static_cast<void*>(connection_->handle()), sql.c_str());
    // Besides releasing the old handle, this invalidates the name cache, so column names of the
    // previous SQL are not used for the new one.
    finalize();
    // SQL with nothing but blanks or comments yields SQLITE_OK and a null handle, so is_prepared()
    // can be false after a successful prepare.
    int code = connection_->handle()
                   ? sqlite3_prepare_v2(connection_->handle(), sql.c_str(), -1, &handle_, nullptr)
                   : SQLITE_MISUSE;
    if (code != SQLITE_OK && handle_) {
        sqlite3_finalize(handle_);
        handle_ = nullptr;
    }
    return check(code);
}

int statement::step()
{
    // The next row is read from its first name again, so lookups restart at the head of the
    // remembered sequence.
    names_.pos = 0;
    // sqlite3_step on a null handle reports misuse; say so without calling into SQLite.
    return check(handle_ ? sqlite3_step(handle_) : SQLITE_MISUSE);
}

int statement::reset()
{
    // A statement that SQLite prepares again after a schema change may change its columns.
    names_.recheck = true;
    // sqlite3_reset returns the error of the last step again. It is stored without check(), so
    // that error is not traced a second time.
    result_code_ = handle_ ? sqlite3_reset(handle_) : SQLITE_MISUSE;
    return result_code_;
}

int statement::raw_bind_int64(int index, std::int64_t value)
{
    return handle_ ? sqlite3_bind_int64(handle_, index, value) : SQLITE_MISUSE;
}

int statement::bind_int64(int index, std::int64_t value)
{
    // Each storing bind replaces the previous code, so after several binds result_code_ tells only
    // about the last one.
    return result_code_ = raw_bind_int64(index, value);
}

int statement::bind_double(int index, double value)
{
    return result_code_ = handle_ ? sqlite3_bind_double(handle_, index, value) : SQLITE_MISUSE;
}

int statement::bind_string(int index, const std::string& value)
{
    // Bound with its length: a text holding a zero byte is stored whole.
    return result_code_ = handle_ ? sqlite3_bind_text64(handle_, index, value.data(), value.size(),
                                                        SQLITE_TRANSIENT, SQLITE_UTF8)
                                  : SQLITE_MISUSE;
}

int statement::bind_text(int index, const char* value)
{
    // The length -1 makes SQLite read up to the terminating zero, and a null pointer binds SQL
    // NULL. SQLITE_TRANSIENT has the text copied before the call returns.
    return result_code_ =
               handle_ ? sqlite3_bind_text(handle_, index, value, -1, SQLITE_TRANSIENT) : SQLITE_MISUSE;
}

int statement::bind_null(int index)
{
    return result_code_ = handle_ ? sqlite3_bind_null(handle_, index) : SQLITE_MISUSE;
}

std::int64_t statement::column_int64(int i) const
{
    // SQL NULL also reads as 0; column_type tells the two apart if called before any conversion.
    return handle_ ? sqlite3_column_int64(handle_, i) : 0;
}

double statement::column_double(int i) const
{
    return handle_ ? sqlite3_column_double(handle_, i) : 0.0;
}

// The text belongs to SQLite and is valid only until the next step, reset or finalize, or a type
// conversion of the same column; copy it to keep it.
const char* statement::column_text(int i) const
{
    return handle_ ? reinterpret_cast<const char*>(sqlite3_column_text(handle_, i)) : nullptr;
}

void statement::get_string(int i, std::string& value) const
{
    // The bytes are counted after column_text has converted the value to UTF-8, so the length fits
    // this text and zero bytes inside it are kept.
    if (const char* text = column_text(i))
        value.assign(text, static_cast<std::size_t>(sqlite3_column_bytes(handle_, i)));
}

int statement::column_type(int i) const
{
    return handle_ ? sqlite3_column_type(handle_, i) : SQLITE_NULL;
}

int statement::column_count() const
{
    return handle_ ? sqlite3_column_count(handle_) : 0;
}

const char* statement::column_name(int i) const
{
    return handle_ ? sqlite3_column_name(handle_, i) : nullptr;
}

void statement::build_name_cache() const
{
    name_cache& c = names_;
    int n = column_count();
    c.names.clear();
    c.first.clear();
    c.index.clear();
    // The index keys are views into these strings, so the vector is filled completely before the
    // second loop takes a view; a later reallocation would leave them dangling.
    c.names.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        const char* name = column_name(i);
        c.names.emplace_back(name ? name : "");
    }
    c.first.resize(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        // emplace keeps an existing entry, so a repeated name maps to its first column: for id,
        // name, id the index holds id at 0 and name at 1, and first becomes 0, 1, 0.
        auto [it, inserted] = c.index.emplace(std::string_view(c.names[static_cast<std::size_t>(i)]), i);
        c.first[static_cast<std::size_t>(i)] = it->second;
    }
    c.sequence.clear();
    c.pos = 0;
    c.valid = true;
}

// The caller may reuse one buffer for different names, so an equal address is not enough and the
// content is compared too.
int statement::column_index(const char* name) const
{
    return lookup_column(name, true);
}

int statement::column_index_stable(const char* name) const
{
    return lookup_column(name, false);
}

int statement::lookup_column(const char* name, bool confirm) const
{
    if (!handle_ || !name)
        return -1;
    // Built at the first lookup after a prepare. After a reset the column count is compared once,
    // and a different count rebuilds the cache.
    if (!names_.valid || (names_.recheck && static_cast<int>(names_.names.size()) != column_count()))
        build_name_cache();
    names_.recheck = false;
    name_cache& c = names_;
    // A reader asks for the same names in the same order on every row: follow the order of
    // the previous row, confirming each name by content, before looking a name up.
    if (c.pos < c.sequence.size()) {
        const auto& [text, i] = c.sequence[c.pos];
        // Compares addresses, not text. If row one asks for id and then name, the sequence holds
        // both; on row two each matches at its position and the hash lookup is skipped.
        if (text == name &&
            (!confirm || std::strcmp(c.names[static_cast<std::size_t>(i)].c_str(), name) == 0)) {
            ++c.pos;
            return i;
        }
    }
    auto it = c.index.find(std::string_view(name));
    // A missing name is neither recorded nor counted in pos, so the names after it still match
    // their slots on the next row.
    if (it == c.index.end())
        return -1;
    // The reader left the remembered order, so this slot takes the new name and the next row
    // follows the new order.
    if (c.pos < c.sequence.size())
        c.sequence[c.pos] = {name, it->second};
    else
        c.sequence.emplace_back(name, it->second);
    ++c.pos;
    return it->second;
}

// ---- bind_values -----------------------------------------------------------------------

int bind_values(statement& st, int index, const std::vector<value>& values)
{
    return bind_values(st, index, values.data(), values.size());
}

// Bind codes are not collected here; the statement keeps that of the last bind. Starting at index
// 1, an integer, a float and a text use parameters 1 and 2, and 3 is returned.
int bind_values(statement& st, int index, const value* values, std::size_t count)
{
    for (const value& v : std::span<const value>(values, count)) {
        switch (v.kind) {
        case SQLITE_INTEGER:
            st.bind_int64(index++, v.integer);
            break;
        case SQLITE_TEXT:
            st.bind_string(index++, v.text);
            break;
        case SQLITE_NULL:
            st.bind_null(index++);
            break;
        default:
            break;
        }
    }
    return index;
}

// ---- dbo ---------------------------------------------------------------------------------

dbo::dbo(const std::string& path, bool trace, int busy_timeout_ms, path_links links, file_open open)
{
    connection_.set_owner(this);
    // Set before open, so that a failure to open is traced as well.
    connection_.set_trace(trace);
    connection_.open(path, SQLITE_OPEN_FULLMUTEX | (links == path_links::refused ? SQLITE_OPEN_NOFOLLOW : 0),
                     open == file_open::create_if_missing);
    set_result(connection_.result_code());
    if (!connection_.failed()) {
        // Foreign key enforcement is a setting of the connection and is not stored in the
        // database, so it is switched on at each open.
        exec("PRAGMA foreign_keys = ON");
        connection_.set_busy_timeout(busy_timeout_ms);
    }
}

dbo::~dbo() = default;

bool dbo::exec(const std::string& sql, std::string* error_text)
{
    return set_result(connection_.exec(sql, error_text));
}

bool dbo::set_result(int code)
{
    result_code_ = code;
    return !is_error_code(code);
}

// False means no row was read, which may be an empty result or an error; failed() tells which.
// After a failed prepare, step finds no handle and the code kept is SQLITE_MISUSE.
template <class Read> bool dbo::query_first(const std::string& sql, Read read)
{
    statement st(connection_, sql);
    bool row = st.step() == SQLITE_ROW;
    if (row)
        read(st);
    set_result(st.result_code());
    return row;
}

bool dbo::query_int(const std::string& sql, std::int32_t& value)
{
    return query_first(sql, [&](statement& st) { st.get_int(0, value); });
}

bool dbo::query_int64(const std::string& sql, std::int64_t& value)
{
    return query_first(sql, [&](statement& st) { value = st.column_int64(0); });
}

bool dbo::query_string(const std::string& sql, std::string& value)
{
    // A NULL in the first column returns true and leaves value as the caller passed it.
    return query_first(sql, [&](statement& st) { st.get_string(0, value); });
}

namespace {
std::string text_or_empty(const statement& st, int i)
{
    std::string text;
    st.get_string(i, text);
    return text;
}
} // namespace

// Rows read before an error stay in the map while the call returns false. For a repeated key the
// first row wins: (a, 1) then (a, 2) leaves a at 1.
bool dbo::query_string_map(const std::string& sql, std::map<std::string, std::string>& values)
{
    values.clear();
    statement st(connection_, sql);
    while (st.step() == SQLITE_ROW)
        values.emplace(text_or_empty(st, 0), text_or_empty(st, 1));
    return set_result(st.result_code());
}

bool dbo::query_string_int64_map(const std::string& sql, std::map<std::string, std::int64_t>& values)
{
    values.clear();
    statement st(connection_, sql);
    while (st.step() == SQLITE_ROW)
        values.emplace(text_or_empty(st, 0), st.column_int64(1));
    return set_result(st.result_code());
}

bool dbo::query_string_set(const std::string& sql, std::set<std::string>& values)
{
    values.clear();
    statement st(connection_, sql);
    while (st.step() == SQLITE_ROW)
        values.insert(text_or_empty(st, 0));
    return set_result(st.result_code());
}

// ---- transaction_guard -----------------------------------------------------------------

transaction_guard::transaction_guard(dbo& db) : dbo_(db)
{
    // IMMEDIATE takes the write lock now, so a competing writer shows up here, after the busy
    // timeout, and not at the first write. It also fails inside an already open transaction.
    began_ = dbo_.exec("BEGIN IMMEDIATE");
    begin_code_ = dbo_.result_code();
}

// Leaving the scope early, even by an exception, commits what was written so far; to discard it,
// call rollback() first.
transaction_guard::~transaction_guard()
{
    if (!committed_)
        commit();
}

bool transaction_guard::take_open_transaction()
{
    if (committed_)
        return false;
    // Set before COMMIT or ROLLBACK is sent, so the destructor does not try again after a failure.
    // A second commit() or rollback() returns false.
    committed_ = true;
    if (!began_) {
        // Nothing of ours to end; the BEGIN failure stays visible in the dbo.
        dbo_.set_result(begin_code_);
        return false;
    }
    return true;
}

bool transaction_guard::commit()
{
    if (!take_open_transaction())
        return false;
    if (dbo_.exec("COMMIT"))
        return true;
    // Saved because a ROLLBACK overwrites the dbo's code; it is put back below so the caller sees
    // why COMMIT failed.
    int code = dbo_.result_code();
    // A failed COMMIT leaves the transaction open: end it so later guards do not join it.
    if (sqlite3_get_autocommit(dbo_.connection().handle()) == 0)
        dbo_.exec("ROLLBACK");
    dbo_.set_result(code);
    return false;
}

// Returns true without sending anything when SQLite has already ended the transaction; the dbo's
// result code then stays as it was.
bool transaction_guard::rollback()
{
    if (!take_open_transaction())
        return false;
    // A statement interrupted inside the transaction may have rolled it back already.
    if (sqlite3_get_autocommit(dbo_.connection().handle()) != 0)
        return true;
    return dbo_.exec("ROLLBACK");
}

} // namespace orm
