// The object-relational layer over SQLite: row binding, writers, row reading, belongs-to
// links and interval views, and the query members of orm::dbo. Include this header to use
// row types with a database.
#pragma once

#include "database/orm/sqlite.h"
#include "database/orm/table.h"

#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <ctime>
#include <iterator>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace orm {

enum class bind_mode { insert = 1, update = 2, remove = 3 };

namespace detail {

template <class M> using plain_t = std::remove_cv_t<M>;

// Binds one member by its kind: 64-bit and 32-bit integers (signed ones sign-extended,
// unsigned ones zero-extended), enumerations, doubles and texts.
template <class M> int bind_member(statement& st, int index, const M& member)
{
    using U = plain_t<M>;
    if constexpr (std::is_same_v<U, std::string>)
        return st.bind_string(index, member);
    else if constexpr (std::is_floating_point_v<U>)
        return st.bind_double(index, static_cast<double>(member));
    else if constexpr (std::is_enum_v<U>)
        return st.bind_int64(index,
                             static_cast<std::int64_t>(static_cast<std::underlying_type_t<U>>(member)));
    else
        return st.bind_int64(index, static_cast<std::int64_t>(member));
}

// Stores a 64-bit number (the current time, a new row id) into a member.
template <class M> void store_number(M& member, std::int64_t number)
{
    using U = plain_t<M>;
    if constexpr (std::is_same_v<U, std::string>) {
        // Text members never carry times or row ids.
    } else if constexpr (std::is_floating_point_v<U>) {
        member = static_cast<U>(number);
    } else if constexpr (std::is_enum_v<U>) {
        member = static_cast<U>(static_cast<std::underlying_type_t<U>>(number));
    } else if constexpr (sizeof(U) == 8) {
        member = static_cast<U>(number);
    } else {
        member = static_cast<U>(static_cast<std::uint64_t>(number) & 0xffffffffu);
    }
}

// Reads column `i` into a member: integers by their width (NULL gives 0), doubles, texts
// (NULL leaves the text unchanged).
template <class M> void read_member(const statement& st, int i, M& member)
{
    using U = plain_t<M>;
    if constexpr (std::is_same_v<U, std::string>)
        st.get_string(i, member);
    else if constexpr (std::is_floating_point_v<U>)
        member = static_cast<U>(st.column_double(i));
    else
        store_number(member, st.column_int64(i));
}

inline bool is_null(const statement& st, int i)
{
    return st.column_type(i) == 5;
}

} // namespace detail

// Binds the key members of a row at a shared parameter counter.
class key_binder
{
public:
    key_binder(statement& st, int& counter) : statement_(&st), counter_(&counter) {}

    template <class M> void field(M& member, const char*, std::uint32_t flags, const char*)
    {
        // An empty text key is bound as empty text, not NULL.
        if (flags & column_flag::key)
            detail::bind_member(*statement_, (*counter_)++, member);
    }
    template <class U> void link(ref<U>&, const char*, std::uint32_t) {}
    template <class U> void relation(interval_view<U>&, relation_kind, const char*, const char*, const char*)
    {
    }

private:
    statement* statement_;
    int* counter_;
};

// Writes a new row id into a row's key members.
class key_setter
{
public:
    explicit key_setter(std::int64_t id) : id_(id) {}

    template <class M> void field(M& member, const char*, std::uint32_t flags, const char*)
    {
        if (flags & (column_flag::key | column_flag::autoincrement))
            detail::store_number(member, id_);
    }
    template <class U> void link(ref<U>&, const char*, std::uint32_t) {}
    template <class U> void relation(interval_view<U>&, relation_kind, const char*, const char*, const char*)
    {
    }

private:
    std::int64_t id_;
};

// Reads a result row into a row object by column name. One reader serves every row of a
// statement.
class row_reader
{
public:
    row_reader(statement& st, sqlite_proxy* source) : statement_(&st), source_(source) {}
    // A reader whose links and views share `source` (proxies are immutable, so one clone
    // serves every row the reader reads).
    row_reader(statement& st, std::shared_ptr<sqlite_proxy> source)
        : statement_(&st), source_(source.get()), shared_(std::move(source))
    {
    }

    // The walk of `row` with this reader; the owner description is T's.
    template <class T> void read(T& row)
    {
        const table* saved = owner_;
        owner_ = &row_table<T>::instance();
        row.describe_columns(*this);
        owner_ = saved;
    }

    template <class M> void field(M& member, const char* name, std::uint32_t, const char*)
    {
        int i = statement_->column_index_stable(name);
        if (i >= 0)
            detail::read_member(*statement_, i, member);
    }
    template <class U> void link(ref<U>& member, const char* prefix, std::uint32_t flags);
    template <class U>
    void relation(interval_view<U>& member, relation_kind kind, const char* table_name, const char* prefix,
                  const char* order);

    statement& stmt() const { return *statement_; }
    sqlite_proxy* source() const { return source_; }
    // The clone of the source that links and views read by this reader keep.
    const std::shared_ptr<sqlite_proxy>& shared_source()
    {
        if (!shared_ && source_)
            shared_ = source_->clone();
        return shared_;
    }
    const table* owner() const { return owner_; }

private:
    statement* statement_;
    sqlite_proxy* source_;
    std::shared_ptr<sqlite_proxy> shared_;
    const table* owner_ = nullptr;
};

// A belongs-to link: empty, a row holding only its key (loaded by key on first use), or a
// complete row.
template <class T> class ref
{
public:
    ref() = default;
    ref(const ref& other)
        : row_(other.row_ ? std::make_unique<T>(*other.row_) : nullptr), loaded_(other.loaded_),
          source_(other.source_)
    {
    }
    ref(ref&& other) noexcept = default;
    ref& operator=(const ref& other)
    {
        if (this == &other)
            return *this;
        if (other.empty()) {
            reset();
            return *this;
        }
        source_ = other.source_;
        loaded_ = other.loaded_;
        assign_row(*other.row_);
        return *this;
    }
    ref& operator=(ref&& other) noexcept = default;
    ~ref() = default;

    bool empty() const { return !row_; }
    bool is_loaded() const { return loaded_; }
    bool reset()
    {
        row_.reset();
        source_.reset();
        loaded_ = true;
        return true;
    }
    void set(sqlite_proxy& source, const T& row, bool loaded)
    {
        source_ = source.clone();
        loaded_ = loaded;
        assign_row(row);
    }
    // The same with a source clone already made, taking over a row read for the link.
    void adopt(std::shared_ptr<sqlite_proxy> source, std::unique_ptr<T> row, bool loaded)
    {
        source_ = std::move(source);
        loaded_ = loaded;
        row_ = std::move(row);
    }
    void assign_row(const T& row)
    {
        if (row_.get() == &row)
            return;
        if (row_)
            *row_ = row;
        else
            row_ = std::make_unique<T>(row);
    }
    // Loads the held row by its key; returns whether a row is held afterwards.
    bool load();
    T* get()
    {
        if (!loaded_)
            load();
        return row_.get();
    }
    T* target() { return get(); }
    // The held row without loading it (its key is all that is sure to be there).
    T* peek() const { return row_.get(); }

private:
    std::unique_ptr<T> row_;
    bool loaded_ = true;
    // Proxies are immutable: copies of a row share one clone.
    std::shared_ptr<sqlite_proxy> source_;
};

// Reads one link of a row of S to a row of T.
template <class T> class link_reader
{
public:
    link_reader(row_reader& reader, ref<T>& link, const std::vector<column>& reference_columns)
        : reader_(reader), link_(link), reference_columns_(reference_columns), target_(std::make_unique<T>())
    {
    }

    void run()
    {
        const table& target_table = row_table<T>::instance();
        if (target_table.has_key()) {
            // A joined row: the target's own columns are in this row.
            int i = reader_.stmt().column_index_stable(target_table.key_column(0).name().c_str());
            if (i >= 0 && !detail::is_null(reader_.stmt(), i)) {
                reader_.read(*target_);
                count_ = reference_columns_.size();
                loaded_ = true;
                commit();
                return;
            }
        }
        target_->describe_columns(*this);
        commit();
    }

    template <class M> void field(M& member, const char*, std::uint32_t flags, const char*)
    {
        if (!(flags & column_flag::key) || count_ >= reference_columns_.size())
            return;
        const statement& st = reader_.stmt();
        int i = st.column_index_stable(reference_columns_[count_].name().c_str());
        if (i >= 0 && !detail::is_null(st, i)) {
            detail::read_member(st, i, member);
            ++count_;
        }
    }
    template <class U> void link(ref<U>&, const char*, std::uint32_t) {}
    template <class U> void relation(interval_view<U>&, relation_kind, const char*, const char*, const char*)
    {
    }

    void commit()
    {
        if (count_ > 0 && count_ == reference_columns_.size() && reader_.source())
            link_.adopt(reader_.shared_source(), std::move(target_), loaded_);
        else
            link_.reset();
    }

private:
    row_reader& reader_;
    ref<T>& link_;
    const std::vector<column>& reference_columns_;
    std::unique_ptr<T> target_;
    std::size_t count_ = 0;
    bool loaded_ = false;
};

// Reads the named columns of the current result row as typed values.
void read_values(const statement& st, const std::vector<column>& columns, std::vector<value>& values,
                 std::size_t count = static_cast<std::size_t>(-1));
// The same into `count` values already in place.
void read_values(const statement& st, const column* columns, value* values, std::size_t count);

// ---- writers ---------------------------------------------------------------------------------

template <class T> class statement_binder : noncopyable
{
public:
    statement_binder(sqlite_connection& connection, const std::string& sql, bind_mode mode)
        : connection_(&connection), statement_(connection, sql), mode_(mode)
    {
    }

    int reset()
    {
        now_ = 0;
        int code = statement_.reset();
        next_ = 1;
        return code;
    }

    template <class M> void field(M& member, const char*, std::uint32_t flags, const char*)
    {
        if ((flags & 3u) == 3u || mode_ == bind_mode::remove)
            return;
        if (mode_ == bind_mode::update && (flags & (column_flag::key | column_flag::not_updated)))
            return;
        if constexpr (std::is_same_v<detail::plain_t<M>, std::string>) {
            if (member.empty()) {
                statement_.bind_null(next_++);
                return;
            }
        }
        if (((flags & column_flag::now_on_update) && mode_ == bind_mode::update) ||
            ((flags & column_flag::now_on_insert) && mode_ == bind_mode::insert)) {
            if (now_ == 0)
                now_ = static_cast<std::int64_t>(std::time(nullptr));
            detail::store_number(member, now_);
        }
        detail::bind_member(statement_, next_++, member);
    }
    template <class U> void link(ref<U>& member, const char*, std::uint32_t)
    {
        if (mode_ == bind_mode::remove)
            return;
        if (member.empty()) {
            statement_.bind_null(next_++);
            return;
        }
        key_binder keys(statement_, next_);
        member.peek()->describe_columns(keys);
    }
    template <class U> void relation(interval_view<U>&, relation_kind, const char*, const char*, const char*)
    {
    }

    statement& stmt() { return statement_; }

protected:
    sqlite_connection* connection_;
    statement statement_;
    int next_ = 1;
    bind_mode mode_;
    std::int64_t now_ = 0;
};

template <class T> class inserter : public statement_binder<T>
{
public:
    inserter(sqlite_connection& connection, sqlite_proxy* source, bool read_back)
        : statement_binder<T>(connection, row_table<T>::instance().insert_sql(), bind_mode::insert),
          read_back_(connection), source_(source)
    {
        if (read_back)
            read_back_.prepare(std::string("SELECT * FROM ") + row_table<T>::instance().name() +
                               " WHERE _ROWID_ = ?");
    }
    inserter(sqlite_proxy& source, bool read_back) : inserter(source.connection(), &source, read_back) {}
    // On the dbo's own connection: never through the proxy, which may resolve to another one.
    inserter(dbo& db, bool read_back) : inserter(db.connection(), &db.proxy(), read_back) {}

    // 101 on success, 100 after a re-read row, otherwise the error code.
    int insert(T& row)
    {
        row.describe_columns(*this);
        int code = this->statement_.step();
        if (!is_error_code_value(code)) {
            const table& description = row_table<T>::instance();
            std::int64_t id = this->connection_->last_insert_rowid();
            if (description.has_key() && description.key_column(0).is_autoincrement()) {
                key_setter setter(id);
                row.describe_columns(setter);
            }
            if (read_back_.is_prepared() && description.reads_back_inserts()) {
                read_back_.bind_int64(1, id);
                code = read_back_.step();
                if (code == 100) {
                    row_reader reader(read_back_, source_);
                    reader.read(row);
                }
                read_back_.reset();
            }
        }
        this->reset();
        return code;
    }

private:
    statement read_back_;
    sqlite_proxy* source_;
};

template <class T> class updater : public statement_binder<T>
{
public:
    explicit updater(sqlite_connection& connection)
        : statement_binder<T>(connection, row_table<T>::instance().update_sql(), bind_mode::update)
    {
    }
    explicit updater(dbo& db) : updater(db.connection()) {}

    int update(T& row)
    {
        row.describe_columns(*this);
        key_binder keys(this->statement_, this->next_);
        row.describe_columns(keys);
        int code = this->statement_.step();
        this->reset();
        return code;
    }
};

template <class T> class deleter : public statement_binder<T>
{
public:
    explicit deleter(sqlite_connection& connection)
        : statement_binder<T>(connection, row_table<T>::instance().delete_sql(), bind_mode::remove)
    {
    }
    explicit deleter(dbo& db) : deleter(db.connection()) {}

    int remove(T& row)
    {
        key_binder keys(this->statement_, this->next_);
        row.describe_columns(keys);
        int code = this->statement_.step();
        this->reset();
        return code;
    }
};

// ---- interval views --------------------------------------------------------------------------

// A lazily loaded window over an ordered list of rows: the result of a query, or the related
// rows of one owner row. Positions of a positioned relation start at 1; a negative position
// appends.
template <class T> class interval_view
{
public:
    interval_view() = default;
    interval_view(dbo& db, const char* text, bool where_form) { set_query(db, text, where_form); }
    interval_view(dbo& db, const std::string& text, bool where_form)
    {
        set_query(db, text.c_str(), where_form);
    }
    interval_view(const interval_view& other) { copy_from(other); }
    interval_view(interval_view&& other) noexcept = default;
    interval_view& operator=(const interval_view& other)
    {
        if (this != &other) {
            release();
            copy_from(other);
        }
        return *this;
    }
    interval_view& operator=(interval_view&& other) noexcept = default;
    ~interval_view() = default;

    void reset()
    {
        release();
        relation_ = nullptr;
        text_.clear();
        offset_ = 0;
        count_ = -1;
        size_ = -1;
        rows_.clear();
        keys_.clear();
    }

    void set_query(dbo& db, const char* text, bool where_form)
    {
        reset();
        source_ = db.proxy().clone();
        if (where_form) {
            text_ = row_table<T>::instance().select_all_sql();
            if (text)
                text_ += std::string(" WHERE ") + text;
        } else {
            text_ = text ? text : "";
        }
        text_ += " LIMIT ?,?";
    }
    void set_query(dbo& db, const std::string& text, bool where_form)
    {
        set_query(db, text.c_str(), where_form);
    }

    void set_relation(sqlite_proxy& source, const statement& owner_row, const table& owner,
                      const orm::relation* rel, std::int32_t offset, std::int32_t count)
    {
        set_relation(source.clone(), owner_row, owner, rel, offset, count);
    }
    void set_relation(std::shared_ptr<sqlite_proxy> source, const statement& owner_row, const table& owner,
                      const orm::relation* rel, std::int32_t offset, std::int32_t count)
    {
        reset();
        if (!rel)
            return;
        source_ = std::move(source);
        offset_ = offset;
        count_ = count;
        relation_ = rel;
        // The window text is made when the view is first loaded.
        if (rel->kind == relation_kind::many_to_many) {
            row_ids_ = std::make_unique<std::vector<std::int64_t>>();
            read_owner_keys(owner_row, owner.key_columns(), owner.key_columns().size());
        } else {
            read_owner_keys(owner_row, rel->columns, rel->owner_column_count);
        }
    }

    std::int32_t set_interval(std::int32_t offset, std::int32_t count)
    {
        offset_ = offset;
        count_ = count;
        return load();
    }

    std::int32_t load()
    {
        if (!source_)
            return 0;
        // The source may reach another connection now (another thread, or a database id
        // that was released and registered again): the window is prepared on that one.
        sqlite_connection& connection = source_->connection();
        if (statement_ && &statement_->connection() != &connection)
            statement_.reset();
        if (!statement_) {
            statement_ = std::make_unique<statement>(connection, window_text());
            bind_values(*statement_, 1, keys_.data(), keys_.size());
        }
        int n = static_cast<int>(keys_.size());
        statement_->bind_int64(n + 1, offset_);
        statement_->bind_int64(n + 2, count_);
        rows_.clear();
        if (row_ids_)
            row_ids_->clear();
        int id_column = -2;
        row_reader reader(*statement_, source_);
        while (statement_->step() == 100) {
            rows_.emplace_back();
            reader.read(rows_.back());
            if (row_ids_) {
                if (id_column == -2)
                    id_column = statement_->column_index("_ROWID_");
                row_ids_->push_back(id_column >= 0 ? statement_->column_int64(id_column) : 0);
            }
        }
        statement_->reset();
        return static_cast<std::int32_t>(rows_.size());
    }

    // Takes rows read elsewhere as the loaded window (offset, count): a caller that knows the
    // list's order serves a window without running the view's statement.
    void take_rows(std::int32_t offset, std::int32_t count, std::vector<T>&& rows)
    {
        offset_ = offset;
        count_ = count;
        rows_ = std::move(rows);
        if (row_ids_)
            row_ids_->clear();
    }

    std::int32_t size() const { return static_cast<std::int32_t>(rows_.size()); }
    T& at(std::int32_t i) { return rows_.at(static_cast<std::size_t>(i)); }
    const T& at(std::int32_t i) const { return rows_.at(static_cast<std::size_t>(i)); }
    std::int32_t offset() const { return offset_; }
    // The join-table row id of loaded row `i` (relations over a join table only; else 0).
    std::int64_t row_id(std::int32_t i) const
    {
        return row_ids_ && i >= 0 && static_cast<std::size_t>(i) < row_ids_->size()
                   ? (*row_ids_)[static_cast<std::size_t>(i)]
                   : 0;
    }
    bool is_open() const { return source_ != nullptr; }

    // Counts the whole list and keeps the result.
    std::int32_t count()
    {
        if (!source_)
            return size_ = 0;
        std::string text;
        if (relation_)
            text = "SELECT COUNT(1) FROM " +
                   (relation_->kind == relation_kind::many_to_many
                        ? relation_->join
                        : std::string(row_table<T>::instance().name())) +
                   " WHERE " + relation_->owner_condition;
        else
            text = "SELECT COUNT(1) FROM (" + text_ + ")";
        statement st(source_->connection(), text);
        int next = bind_values(st, 1, keys_.data(), keys_.size());
        if (!relation_) {
            // The inner query's window parameters: every row.
            st.bind_int64(next, 0);
            st.bind_int64(next + 1, -1);
        }
        if (st.step() == 100) {
            std::int32_t n = 0;
            size_ = st.get_int(0, n);
        } else {
            size_ = 0;
        }
        return size_;
    }
    std::int32_t total_size() { return size_ >= 0 ? size_ : count(); }

    bool insert(T& row, std::int32_t position = -1)
    {
        if (!source_)
            return false;
        int code;
        if (relation_) {
            statement st(source_->connection(), relation_->insert);
            int next = bind_values(st, 1, keys_.data(), keys_.size());
            key_binder keys(st, next);
            row.describe_columns(keys);
            if (relation_->kind == relation_kind::many_to_many && relation_->positioned) {
                if (position < 0)
                    position = (size_ >= 0 ? size_ : count()) + 1;
                st.bind_int64(next, position);
            }
            code = st.step();
        } else {
            inserter<T> writer(*source_, true);
            code = writer.insert(row);
        }
        if (is_error_code_value(code))
            return false;
        if (size_ >= 0)
            ++size_;
        return true;
    }

    bool remove(std::int32_t index)
    {
        if (!source_ || index < 0 || static_cast<std::size_t>(index) >= rows_.size())
            return false;
        std::size_t i = static_cast<std::size_t>(index);
        int code;
        if (relation_) {
            statement st(source_->connection(), relation_->remove);
            if (relation_->kind == relation_kind::many_to_many) {
                if (!row_ids_ || i >= row_ids_->size())
                    return false;
                st.bind_int64(1, (*row_ids_)[i]);
            } else {
                int next = 1;
                key_binder keys(st, next);
                rows_[i].describe_columns(keys);
            }
            code = st.step();
        } else {
            deleter<T> writer(source_->connection());
            code = writer.remove(rows_[i]);
        }
        if (is_error_code_value(code))
            return false;
        rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(i));
        if (row_ids_ && i < row_ids_->size())
            row_ids_->erase(row_ids_->begin() + static_cast<std::ptrdiff_t>(i));
        if (size_ > 0)
            --size_;
        return true;
    }

private:
    std::string window_text()
    {
        if (text_.empty() && relation_)
            text_ = relation_->select + " LIMIT ?,?";
        return text_;
    }
    void read_owner_keys(const statement& owner_row, const std::vector<column>& columns, std::size_t count)
    {
        keys_.resize(std::min(count, columns.size()));
        read_values(owner_row, columns.data(), keys_.data(), keys_.size());
    }
    void release()
    {
        statement_.reset();
        source_.reset();
        row_ids_.reset();
    }
    void copy_from(const interval_view& other)
    {
        source_ = other.source_;
        offset_ = other.offset_;
        count_ = other.count_;
        size_ = other.size_;
        text_ = other.text_;
        relation_ = other.relation_;
        keys_ = other.keys_;
        rows_ = other.rows_;
        row_ids_ = other.row_ids_ ? std::make_unique<std::vector<std::int64_t>>(*other.row_ids_) : nullptr;
    }

    // The statement is declared after the source so that it is finalized first. Copies
    // share the source clone (proxies are immutable).
    std::shared_ptr<sqlite_proxy> source_;
    std::unique_ptr<statement> statement_;
    std::int32_t offset_ = 0;
    std::int32_t count_ = -1;
    std::int32_t size_ = -1;
    std::string text_;
    const orm::relation* relation_ = nullptr;
    // Owners have one key column: keep it without a heap block of its own.
    boost::container::small_vector<value, 1> keys_;
    std::vector<T> rows_;
    std::unique_ptr<std::vector<std::int64_t>> row_ids_;
};

// ---- definitions that need the complete types ---------------------------------------------

template <class U> void row_reader::link(ref<U>& member, const char*, std::uint32_t)
{
    static const std::vector<column> none;
    // Descriptions are immutable once built: remember the last owner's columns per thread.
    static thread_local const table* last_owner = nullptr;
    static thread_local const std::vector<column>* last_columns = nullptr;
    if (owner_ != last_owner) {
        last_columns = owner_ ? &owner_->reference_columns(U::table_name) : &none;
        last_owner = owner_;
    }
    link_reader<U> reader(*this, member, *last_columns);
    reader.run();
}

template <class U>
void row_reader::relation(interval_view<U>& member, relation_kind, const char* table_name, const char*,
                          const char*)
{
    if (!owner_ || !source_)
        return;
    // Descriptions are immutable once built: remember the last lookup per thread.
    static thread_local const table* last_owner = nullptr;
    static thread_local std::string last_name;
    static thread_local const orm::relation* last_relation = nullptr;
    if (owner_ != last_owner || last_name != table_name) {
        last_relation = owner_->find_relation(table_name);
        last_owner = owner_;
        last_name = table_name;
    }
    if (last_relation)
        member.set_relation(shared_source(), *statement_, *owner_, last_relation, 0, -1);
}

template <class T> bool ref<T>::load()
{
    if (!row_)
        return false;
    if (source_) {
        statement st(source_->connection(), row_table<T>::instance().select_by_key_sql());
        int next = 1;
        key_binder keys(st, next);
        row_->describe_columns(keys);
        if (st.step() == 100) {
            row_reader reader(st, source_);
            reader.read(*row_);
        } else {
            reset();
        }
    } else {
        reset();
    }
    loaded_ = true;
    return row_ != nullptr;
}

template <class T> bool dbo::insert(T& row, bool read_back)
{
    inserter<T> writer(*this, read_back);
    return set_result(writer.insert(row));
}

template <class T> bool dbo::insert(inserter<T>& writer, T& row)
{
    return set_result(writer.insert(row));
}

template <class It> bool dbo::insert(It first, It last, bool read_back)
{
    using T = std::remove_reference_t<decltype(*first)>;
    inserter<T> writer(*this, read_back);
    for (; first != last; ++first)
        if (!set_result(writer.insert(*first)))
            return false;
    return true;
}

template <class T> bool dbo::update(T& row)
{
    updater<T> writer(connection());
    return set_result(writer.update(row));
}

template <class T> bool dbo::update(updater<T>& writer, T& row)
{
    return set_result(writer.update(row));
}

template <class It> bool dbo::update(It first, It last)
{
    using T = std::remove_reference_t<decltype(*first)>;
    updater<T> writer(connection());
    for (; first != last; ++first)
        if (!set_result(writer.update(*first)))
            return false;
    return true;
}

template <class T> bool dbo::remove(T& row)
{
    deleter<T> writer(connection());
    return set_result(writer.remove(row));
}

template <class T> bool dbo::remove(deleter<T>& writer, T& row)
{
    return set_result(writer.remove(row));
}

template <class It> bool dbo::remove(It first, It last)
{
    using T = std::remove_reference_t<decltype(*first)>;
    deleter<T> writer(connection());
    for (; first != last; ++first)
        if (!set_result(writer.remove(*first)))
            return false;
    return true;
}

template <class T> bool dbo::query_one(const std::string& sql, T& row)
{
    statement st(connection(), sql);
    bool found = st.step() == 100;
    if (found) {
        row_reader reader(st, &proxy());
        reader.read(row);
    }
    set_result(st.result_code());
    return found;
}

template <class T> bool dbo::query_all(const std::string& sql, std::vector<T>& rows)
{
    rows.clear();
    statement st(connection(), sql);
    row_reader reader(st, &proxy());
    while (st.step() == 100) {
        rows.emplace_back();
        reader.read(rows.back());
    }
    return set_result(st.result_code());
}

template <class T> bool dbo::fetch(statement& st, T& row, bool reset)
{
    bool found = st.step() == 100;
    if (found) {
        row_reader reader(st, &proxy());
        reader.read(row);
    }
    if (reset)
        st.reset();
    return found;
}

template <class T1, class T2> bool dbo::fetch(statement& st, T1& first, T2& second, bool reset)
{
    bool found = st.step() == 100;
    if (found) {
        row_reader reader(st, &proxy());
        reader.read(first);
        reader.read(second);
    }
    if (reset)
        st.reset();
    return found;
}

} // namespace orm
