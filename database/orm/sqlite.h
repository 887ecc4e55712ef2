// The lowest layer of the ORM: one SQLite connection, prepared statements, typed parameter
// values and the write-transaction guard. Nothing here throws: every operation returns a
// SQLite result code (or a bool) and keeps the last code where the caller can look at it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_mutex;

namespace orm {

class dbo;
class sqlite_connection;

class noncopyable
{
protected:
    noncopyable() {}
    ~noncopyable() {}

public:
    noncopyable(const noncopyable&) = delete;
    noncopyable& operator=(const noncopyable&) = delete;
};

// 0 (SQLITE_OK), 100 (SQLITE_ROW) and 101 (SQLITE_DONE) are the success codes of the layer.
inline bool is_error_code_value(int code)
{
    return code != 0 && code != 100 && code != 101;
}

class sqlite_connection : noncopyable
{
public:
    sqlite_connection() = default;
    ~sqlite_connection();

    static bool is_error_code(int code) { return is_error_code_value(code); }

    // Opens `path` with `flags` | read-write, and create unless `create` is false.
    void open(const std::string& path, int flags, bool create = true);
    void set_busy_timeout(int milliseconds);
    // The last busy timeout set through set_busy_timeout (0: none), for a caller that puts a
    // busy handler of its own in its place for a while and then sets it back.
    int busy_timeout() const { return busy_timeout_ms_; }
    // Runs every statement of `sql`; rows are discarded.
    int exec(const std::string& sql, std::string* error_text = nullptr);
    // Stores the code and writes the SQL_ERROR trace line when it is an error.
    int check(int code);
    void close();

    bool failed() const { return is_error_code(result_code_); }
    int result_code() const { return result_code_; }
    sqlite3* handle() const { return handle_; }
    const char* error_message() const;
    std::int64_t last_insert_rowid() const;

    bool trace() const { return trace_; }
    // The trace switch is chosen once, before the connection is opened.
    void set_trace(bool on) { trace_ = on; }
    // Whether a transaction is open on the connection.
    bool in_transaction() const;
    // The dbo the connection belongs to, if any.
    dbo* owner() const { return owner_; }
    void set_owner(dbo* owner) { owner_ = owner; }

    // Whole-database copy: "VACUUM" on this connection; returns the result code.
    int vacuum();

private:
    dbo* owner_ = nullptr;
    sqlite3* handle_ = nullptr;
    int busy_timeout_ms_ = 0;
    int result_code_ = 0;
    bool trace_ = false;
};

class statement : noncopyable
{
public:
    // An unprepared statement; `prepare` compiles it later.
    explicit statement(sqlite_connection& connection);
    statement(sqlite_connection& connection, const std::string& sql);
    ~statement();
    static statement statement_unprepared(sqlite_connection& connection) { return statement(connection); }

    // Compiles only the first SQL statement of `sql`; replaces a handle already held.
    int prepare(const std::string& sql);
    int step();
    // Bound values stay bound.
    int reset();
    int finalize();

    bool is_prepared() const { return handle_ != nullptr; }
    int result_code() const { return result_code_; }
    sqlite3_stmt* handle() const { return handle_; }
    sqlite_connection& connection() const { return *connection_; }

    // Parameters count from 1.
    int bind_int64(int index, std::int64_t value);
    // A 32-bit member widened to 64 bits; the code is only returned, not stored.
    template <class Int> int bind_int(int index, const Int& value)
    {
        static_assert(sizeof(Int) == 4 && std::is_integral_v<std::remove_cv_t<Int>>);
        return raw_bind_int64(index, static_cast<std::int64_t>(value));
    }
    int bind_double(int index, double value);
    int bind_string(int index, const std::string& value);
    int bind_text(int index, const char* value);
    int bind_null(int index);

    // Columns count from 0; none of these stores a code.
    std::int64_t column_int64(int i) const;
    double column_double(int i) const;
    void get_int64(int i, std::int64_t& value) const { value = column_int64(i); }
    std::int32_t get_int(int i, std::int32_t& value) const
    {
        value = static_cast<std::int32_t>(static_cast<std::uint64_t>(column_int64(i)));
        return value;
    }
    template <class Int> Int read_int(int i, Int& value) const
    {
        static_assert(sizeof(Int) == 4);
        value = static_cast<Int>(static_cast<std::uint64_t>(column_int64(i)) & 0xffffffffu);
        return value;
    }
    // A column read as a 64-bit integer (low 32 bits kept for 32-bit types) or as text.
    template <class T> T get_column(int i) const
    {
        if constexpr (std::is_same_v<T, std::string>) {
            std::string text;
            get_string(i, text);
            return text;
        } else if constexpr (sizeof(T) == 4) {
            T value{};
            return read_int(i, value);
        } else {
            return static_cast<T>(column_int64(i));
        }
    }
    const char* column_text(int i) const;
    // Leaves `value` unchanged when the column is NULL.
    void get_string(int i, std::string& value) const;
    int column_type(int i) const;
    int column_count() const;
    const char* column_name(int i) const;
    // First result column whose name equals `name` exactly; -1 when there is none.
    int column_index(const char* name) const;
    int column_index(const std::string& name) const { return column_index(name.c_str()); }
    // The same for a name text that stays unchanged at its address while the statement
    // lives (a literal, a column of a table description): the row readers' lookups.
    int column_index_stable(const char* name) const;

private:
    int check(int code);
    int raw_bind_int64(int index, std::int64_t value);
    void build_name_cache() const;
    int lookup_column(const char* name, bool confirm) const;

    sqlite_connection* connection_;
    // Keeps a shared dbo, and with it the connection, alive while the statement lives.
    std::shared_ptr<dbo> keep_;
    sqlite3_stmt* handle_ = nullptr;
    int result_code_ = 0;

    // Result column names, looked up by the row readers once per member and row.
    struct name_cache
    {
        std::vector<std::string> names;
        std::vector<int> first; // first column of the same name
        std::unordered_map<std::string_view, int> index;
        std::vector<std::pair<const char*, int>> sequence; // names found since the last step, in order
        std::size_t pos = 0;
        bool valid = false;
        bool recheck = false;
    };
    mutable name_cache names_;
};

// A typed parameter value: kind is SQLite's fundamental type (1 integer, 2 float, 3 text,
// 4 blob, 5 NULL).
struct value
{
    int kind = 5;
    std::string text;
    std::int64_t integer = 0;
};

// Binds integers, texts and NULLs from `index` on; floats and blobs are skipped and use no
// parameter. Returns the next free parameter index.
int bind_values(statement& st, int index, const std::vector<value>& values);
int bind_values(statement& st, int index, const value* values, std::size_t count);

// The connection proxy through which objects that outlive one call (links, views) reach a
// database.
class sqlite_proxy
{
public:
    virtual ~sqlite_proxy() = default;
    virtual sqlite_connection& connection() = 0;
    virtual orm::dbo& dbo() = 0;
    virtual std::unique_ptr<sqlite_proxy> clone() const = 0;
};

// Whether a database file may be reached through symbolic links. A file that others may
// have laid out (a device's database) is opened with links refused: SQLite then refuses a
// link as the file or anywhere on its path, and it never follows a link in place of the
// journal files beside it, whichever is chosen.
enum class path_links { followed, refused };
// Whether opening a database file that is not there makes a new one. A file that was there when
// it was looked at and may be gone by the open (a removed device's) is opened as existing only.
enum class file_open { create_if_missing, existing_only };

template <class T> class inserter;
template <class T> class updater;
template <class T> class deleter;

// A dbo owned by a shared pointer is kept alive by every statement prepared on its
// connection and by the proxy clones that reach it.
class dbo : noncopyable, public std::enable_shared_from_this<dbo>
{
public:
    // Opens `path` (UTF-8) serialized, read-write, create unless `open` says otherwise; then
    // foreign keys on and the busy timeout. `trace` turns the SQL trace lines of this
    // connection on.
    dbo(const std::string& path, bool trace, int busy_timeout_ms, path_links links = path_links::followed,
        file_open open = file_open::create_if_missing);
    virtual ~dbo();

    virtual sqlite_proxy& proxy() = 0;

    static bool is_error_code(int code) { return is_error_code_value(code); }

    bool exec(const std::string& sql, std::string* error_text = nullptr);
    bool set_result(int code);
    bool failed() const { return is_error_code(result_code_); }
    int result_code() const { return result_code_; }
    sqlite_connection& connection() { return connection_; }

    // Writes and queries over row types (defined in database/orm/orm.h).
    template <class T> bool insert(T& row, bool read_back = false);
    template <class T> bool insert(inserter<T>& writer, T& row);
    template <class It> bool insert(It first, It last, bool read_back);
    template <class T> bool update(T& row);
    template <class T> bool update(updater<T>& writer, T& row);
    template <class It> bool update(It first, It last);
    template <class T> bool remove(T& row);
    template <class T> bool remove(deleter<T>& writer, T& row);
    template <class It> bool remove(It first, It last);
    template <class T> bool query_one(const std::string& sql, T& row);
    template <class T> bool query_all(const std::string& sql, std::vector<T>& rows);
    template <class T> bool fetch(statement& st, T& row, bool reset);
    template <class T1, class T2> bool fetch(statement& st, T1& first, T2& second, bool reset);

    bool query_int(const std::string& sql, std::int32_t& value);
    bool query_int64(const std::string& sql, std::int64_t& value);
    bool query_string(const std::string& sql, std::string& value);
    bool query_string_map(const std::string& sql, std::map<std::string, std::string>& values);
    bool query_string_int64_map(const std::string& sql, std::map<std::string, std::int64_t>& values);
    bool query_string_set(const std::string& sql, std::set<std::string>& values);

    // Whole-database copy: vacuums this connection's database, then copies its schema
    // `schema_name` into the database file at `path` (opened read-write, created when
    // missing, with this connection's trace switch) with SQLite's online backup, all pages
    // per step. True when the backup ran to its end.
    bool backup_to(const std::string& path, const std::string& schema_name);

private:
    // Runs `sql`, hands its first row (if any) to `read` and keeps the result code.
    template <class Read> bool query_first(const std::string& sql, Read read);

    sqlite_connection connection_;
    int result_code_ = 0;
};

// Holds the SQLite mutex of a dbo's connection for its scope, so that no other thread runs a
// statement on that connection meanwhile. The mutex is recursive: the holder's own calls
// on the connection go on.
class connection_lock : noncopyable
{
public:
    explicit connection_lock(dbo& db);
    ~connection_lock();

private:
    sqlite3_mutex* mutex_;
};

// A proxy fixed to one dbo, usable from any thread. Clones of the proxy of a shared dbo
// keep it alive.
class sqlite_copy_proxy : public sqlite_proxy
{
public:
    sqlite_copy_proxy(orm::dbo* target, const std::string& /*path*/, int id) : target_(target), id_(id) {}
    sqlite_copy_proxy(std::shared_ptr<orm::dbo> target, int id)
        : target_(target.get()), keep_(std::move(target)), id_(id)
    {
    }
    sqlite_connection& connection() override { return target_->connection(); }
    orm::dbo& dbo() override { return *target_; }
    std::unique_ptr<sqlite_proxy> clone() const override
    {
        if (std::shared_ptr<orm::dbo> shared = keep_ ? keep_ : target_->weak_from_this().lock())
            return std::make_unique<sqlite_copy_proxy>(std::move(shared), id_);
        return std::make_unique<sqlite_copy_proxy>(target_, std::string(), id_);
    }
    int id() const { return id_; }

private:
    orm::dbo* target_;
    std::shared_ptr<orm::dbo> keep_;
    int id_;
};

// A dbo that owns its proxy; the proxy is built after the connection with (this dbo, path,
// database id) and destroyed before it.
template <class Proxy> class proxied_dbo : public dbo
{
public:
    proxied_dbo(int id, const std::string& path, bool trace, int busy_timeout_ms,
                path_links links = path_links::followed, file_open open = file_open::create_if_missing)
        : dbo(path, trace, busy_timeout_ms, links, open), proxy_(this, path, id)
    {
    }
    sqlite_proxy& proxy() override { return proxy_; }
    Proxy& typed_proxy() { return proxy_; }

private:
    Proxy proxy_;
};

// Write-transaction scope guard: "BEGIN IMMEDIATE" when made, "COMMIT" when it ends unless
// committed or rolled back before. BEGIN and COMMIT are checked: when BEGIN failed the
// guard reports failure and sends neither COMMIT nor ROLLBACK (it must not end a
// transaction it does not own); a failed COMMIT is rolled back and reported.
class transaction_guard : noncopyable
{
public:
    explicit transaction_guard(dbo& db);
    ~transaction_guard();

    // Whether "BEGIN IMMEDIATE" succeeded; callers skip their writes when it did not.
    bool began() const { return began_; }
    bool commit();
    bool rollback();

private:
    // Marks the guard ended; true when it has a transaction of its own to end.
    bool take_open_transaction();

    dbo& dbo_;
    bool committed_ = false;
    bool began_ = false;
    int begin_code_ = 0;
};

} // namespace orm
