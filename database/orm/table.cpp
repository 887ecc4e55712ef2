/*
 * Builds SQLite text from a row type's column descriptions and runs the CREATE statements on a
 * connection. A description fills up as its walk calls add_field, add_link and add_relation, and
 * generate_sql must come after that walk because it reads the finished column lists. Order inside
 * the walk matters too: add_relation reads the owner's keys and columns gathered so far, so key
 * fields have to be declared before relations. Row values are left as ? marks bound by position,
 * which makes column order part of the contract with callers. The schema passes then create
 * tables, indexes and triggers, in that order.
 */
#include "database/orm/table.h"

#include <set>

namespace orm {

namespace {

// Folds only A-Z, so "Name" equals "NAME", while bytes above 127 must match exactly. SQLite treats
// column names the same way.
bool iequals(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z')
            x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

// name + "=?" for each column, joined by " AND ".
std::string condition(std::vector<column>::const_iterator first, std::vector<column>::const_iterator last)
{
    // An empty range gives an empty string, so callers that add WHERE need at least one column.
    // Columns a and b give "a=? AND b=?".
    std::string text;
    for (auto it = first; it != last; ++it) {
        if (!text.empty())
            text += " AND ";
        text += it->name() + "=?";
    }
    return text;
}

std::string condition(const std::vector<column>& columns)
{
    return condition(columns.begin(), columns.end());
}

const char* delete_action(std::uint32_t flags)
{
    // The mask covers the three on_delete bits (0x20000000 + 0x40000000 + 0x80000000), so a case
    // matches only when exactly one of them is set, whatever the other flags are.
    switch (flags & 0xE0000000u) {
    case column_flag::on_delete_set_null:
        return "SET NULL";
    case column_flag::on_delete_restrict:
        return "RESTRICT";
    case column_flag::on_delete_cascade:
        return "CASCADE";
    default:
        return nullptr; // no action, or a combination no description uses
    }
}

const char* update_action(std::uint32_t flags)
{
    // Same scheme for the on_update bits: 0x04000000 + 0x08000000 + 0x10000000 = 0x1C000000.
    switch (flags & 0x1C000000u) {
    case column_flag::on_update_set_null:
        return "SET NULL";
    case column_flag::on_update_restrict:
        return "RESTRICT";
    case column_flag::on_update_cascade:
        return "CASCADE";
    default:
        return nullptr;
    }
}

} // namespace

// ---- column --------------------------------------------------------------------------------

column::column(const std::string& name, const char* type, std::uint32_t flags, const char* default_text,
               const char* references)
    : name_(name), type_(type), flags_(flags), default_(default_text ? default_text : ""),
      references_(references ? references : "")
{
}

std::string column::sql() const
{
    std::string text = name_ + " " + type_;
    // SQLite accepts AUTOINCREMENT only right after a column's own PRIMARY KEY, so such a key is
    // declared here and create_table_sql keeps it out of the table-level clause.
    if (is_autoincrement())
        text += " PRIMARY KEY AUTOINCREMENT";
    if (is_not_null())
        text += " NOT NULL";
    if (is_unique())
        text += " UNIQUE";
    // The ON DELETE and ON UPDATE actions are part of the REFERENCES clause, so action flags on a
    // column without a reference produce no text.
    if (has_references()) {
        text += " REFERENCES " + references_;
        if (const char* action = delete_action(flags_))
            text += std::string(" ON DELETE ") + action;
        if (const char* action = update_action(flags_))
            text += std::string(" ON UPDATE ") + action;
    }
    // The default goes in verbatim; a text default must already carry its SQL quotes.
    if (has_default())
        text += " DEFAULT " + default_;
    return text;
}

int add_reference_columns(const table& target, const std::string& prefix, std::vector<column>& columns,
                          std::uint32_t flags)
{
    int added = 0;
    for (const column& k : target.key_columns()) {
        std::string references = std::string(target.name()) + "(" + k.name() + ")";
        // Only the name and type come from the target's key. Its flags are dropped, so a reference
        // to an autoincrement key does not become autoincrement itself. Prefix "artist" and key
        // "id" of table artist give the column artist_id with REFERENCES artist(id).
        columns.emplace_back(prefix + "_" + k.name(), k.type(), flags, nullptr, references.c_str());
        ++added;
    }
    return added;
}

std::string create_table_sql(const std::vector<column>& columns, const std::string& table_name)
{
    std::string text = "CREATE TABLE " + table_name + " (";
    std::string primary;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (i)
            text += ", ";
        text += columns[i].sql();
        // Collects the remaining keys into one table-level clause, which is what allows a key of
        // several columns: keys a and b end up as "PRIMARY KEY (a, b)".
        if (columns[i].is_key() && !columns[i].is_autoincrement()) {
            if (!primary.empty())
                primary += ", ";
            primary += columns[i].name();
        }
    }
    if (!primary.empty())
        text += ", PRIMARY KEY (" + primary + ")";
    return text + ")";
}

// ---- table ---------------------------------------------------------------------------------

table::table(const char* name, bool with_relations) : name_(name), with_relations_(with_relations) {}

bool table::has_column(const std::string& name) const
{
    for (const column& c : value_columns_)
        if (iequals(c.name(), name))
            return true;
    for (const column& c : key_columns_)
        if (iequals(c.name(), name))
            return true;
    return false;
}

const std::vector<column>& table::reference_columns(std::string_view target) const
{
    // Static, so the reference returned for an unknown target stays valid after the call.
    static const std::vector<column> none;
    auto it = references_.find(target);
    return it == references_.end() ? none : it->second;
}

const orm::relation* table::find_relation(std::string_view table_name) const
{
    auto it = relations_.find(table_name);
    return it == relations_.end() ? nullptr : &it->second;
}

void table::add_field(const column& c)
{
    if (c.is_key())
        key_columns_.push_back(c);
    else
        value_columns_.push_back(c);
}

void table::add_link(const table& target, const char* prefix, std::uint32_t flags)
{
    std::vector<column> columns;
    // Zero flags mean the default actions: set null on delete, cascade on update. Either way the
    // columns are marked indexed, and create_indexes acts on that.
    std::uint32_t used =
        flags ? (flags | column_flag::indexed)
              : (column_flag::on_delete_set_null | column_flag::on_update_cascade | column_flag::indexed);
    add_reference_columns(target, prefix, columns, used);
    value_columns_.insert(value_columns_.end(), columns.begin(), columns.end());
    // The same columns sit in value_columns_, for the row statements, and here under the target's
    // name, for lookup. A non-empty map also moves this table to the second round of
    // create_tables.
    references_[target.name()] = columns;
}

void table::add_relation(const table& target, relation_kind kind, const std::string& t, const std::string& p,
                         const char* order)
{
    orm::relation r;
    r.kind = kind;
    const std::string target_name = target.name();
    if (kind == relation_kind::many_to_many) {
        const std::uint32_t join_flags =
            column_flag::key | column_flag::on_update_cascade | column_flag::on_delete_cascade;
        // n splits r.columns: the first n entries refer to this table's keys, the following ones
        // to the target's keys. The conditions, the join and the triggers rely on that split.
        std::size_t n = static_cast<std::size_t>(add_reference_columns(*this, p, r.columns, join_flags));
        r.owner_column_count = static_cast<std::uint32_t>(n);
        add_reference_columns(target, p, r.columns, join_flags);

        std::string join = t + " INNER JOIN " + target_name + " ON ";
        // Pairs the target's key k with join column n + k. With one owner key, target key 0 is
        // matched to r.columns[1].
        for (std::size_t k = 0; n + k < r.columns.size() && k < target.key_column_count(); ++k) {
            if (k)
                join += " AND ";
            join += t + "." + r.columns[n + k].name() + "=" + target_name + "." + target.key_column(k).name();
        }
        r.join = join;
        r.owner_condition = condition(r.columns.begin(), r.columns.begin() + static_cast<std::ptrdiff_t>(n));
        // The join row's own _ROWID_ is selected beside the target's columns because r.remove
        // identifies the row to delete by it.
        r.select = "SELECT " + target_name + ".*, " + t + "._ROWID_ AS _ROWID_ FROM " + join + " WHERE " +
                   r.owner_condition;
        if (order) {
            std::string o = order;
            // has_column sees just the columns this table's walk has added so far, and target
            // holds plain fields without its reference columns. An order name found in neither is
            // taken as a position column.
            if (has_column(o) || target.has_column(o)) {
                r.order_column = o;
            } else {
                // The relation owns a position column kept dense by two triggers. Both shift
                // in two steps (through negative positions) so that the same row standing at
                // two adjacent positions never collides with the join table's key.
                std::string m = p + "_" + o;
                r.order_column = m;
                r.positioned = true;
                std::string insert_owner, delete_owner;
                for (std::size_t i = 0; i < n; ++i) {
                    insert_owner += " AND " + r.columns[i].name() + " = new." + r.columns[i].name();
                    delete_owner += " AND " + r.columns[i].name() + " = old." + r.columns[i].name();
                }
                // Opens a gap for the new row among rows of the same owner. Inserting at 3 with
                // rows at 3 and 4 turns them into -4 and -5, then into 4 and 5. The + 1 keeps
                // position 0 distinguishable, as it becomes -1.
                triggers_.push_back("CREATE TRIGGER " + t + "_insert_trigger BEFORE INSERT ON " + t +
                                    " BEGIN " + "UPDATE " + t + " SET " + m + " = -(" + m + " + 1) WHERE " +
                                    m + " >= new." + m + insert_owner + "; UPDATE " + t + " SET " + m +
                                    " = -" + m + " WHERE " + m + " < 0" + insert_owner + "; END");
                // Closes the gap after a delete. With 3 removed, the row at 4 becomes -5 and then
                // 5 - 2 = 3.
                triggers_.push_back("CREATE TRIGGER " + t + "_delete_trigger AFTER DELETE ON " + t +
                                    " BEGIN " + "UPDATE " + t + " SET " + m + " = -(" + m + " + 1) WHERE " +
                                    m + " >= old." + m + delete_owner + "; UPDATE " + t + " SET " + m +
                                    " = -" + m + " - 2 WHERE " + m + " < 0" + delete_owner + "; END");
                // Being a key column, the position joins the primary key, so one target row can
                // appear at several positions for the same owner. It has to be appended before
                // r.insert is built, which counts the columns.
                r.columns.emplace_back(m, "INTEGER", column_flag::key);
            }
            r.select += " ORDER BY " + r.order_column;
        }
        // No column list is given, so values bind in the join table's column order. One owner key,
        // one target key and a position give VALUES(?,?,?).
        r.insert = "INSERT INTO " + t + " VALUES(?";
        for (std::size_t i = 1; i < r.columns.size(); ++i)
            r.insert += ",?";
        r.insert += ")";
        r.remove = "DELETE FROM " + t + " WHERE _ROWID_ = ?";
        r.table_name = t;
    } else {
        // Here the link lives in the target's rows: the owner's keys come first, then the n
        // reference columns that point back at them. Owner key id with prefix artist gives id,
        // artist_id and the condition "artist_id=?".
        r.columns = key_columns_;
        std::size_t n = r.columns.size();
        r.owner_column_count = static_cast<std::uint32_t>(n);
        add_reference_columns(*this, p, r.columns, column_flag::key);
        r.owner_condition = condition(r.columns.begin() + static_cast<std::ptrdiff_t>(n), r.columns.end());
        r.select = "SELECT * FROM " + target_name + " WHERE " + r.owner_condition;
        if (order) {
            r.order_column = order;
            r.select += " ORDER BY " + r.order_column;
        }
        std::string set, clear;
        for (std::size_t i = n; i < r.columns.size(); ++i) {
            bool last = i + 1 == r.columns.size();
            set += r.columns[i].name() + (last ? "=?" : "=?, ");
            clear += r.columns[i].name() + (last ? "=NULL" : "=NULL, ");
        }
        std::string key = condition(target.key_columns());
        // Adding or removing a member updates an existing row instead of inserting or deleting
        // one. The insert binds the owner's key values first, then the member's key; the remove
        // binds the member's key alone.
        r.insert = "UPDATE " + t + " SET " + set + " WHERE " + key;
        r.remove = "UPDATE " + t + " SET " + clear + " WHERE " + key;
    }
    relations_[t] = r;
}

void table::generate_sql()
{
    std::string key = condition(key_columns_);
    select_all_ = std::string("SELECT * FROM ") + name_;
    select_by_key_ = select_all_;
    if (!key_columns_.empty())
        select_by_key_ += " WHERE " + key;

    std::vector<std::string> names;
    // Autoincrement keys are left out so that SQLite assigns them. Binding order is the other
    // keys, then all value columns.
    for (const column& c : key_columns_)
        if (!c.is_autoincrement())
            names.push_back(c.name());
    for (const column& c : value_columns_)
        names.push_back(c.name());
    insert_ = std::string("INSERT INTO ") + name_ + "(";
    std::string marks;
    for (std::size_t i = 0; i < names.size(); ++i) {
        insert_ += names[i];
        if (i + 1 < names.size()) {
            insert_ += ",";
            marks += "?,";
        }
    }
    // The loop adds a mark for each name but the last, and this adds the final one: three names
    // give "?,?," plus "?".
    insert_ += ") VALUES (" + marks + "?)";

    update_ = std::string("UPDATE ") + name_ + " SET ";
    std::string set;
    // Columns flagged not_updated keep their inserted value. The updatable values bind first, then
    // the key.
    for (const column& c : value_columns_)
        if (c.is_updatable())
            set += c.name() + "=?,";
    if (!set.empty())
        set.pop_back();
    update_ += set + " WHERE " + key;
    delete_ = std::string("DELETE FROM ") + name_ + " WHERE " + key;
}

std::string table::create_sql() const
{
    // Keys lead whatever their place in the walk, and SELECT * returns columns in this same order.
    std::vector<column> columns = key_columns_;
    columns.insert(columns.end(), value_columns_.begin(), value_columns_.end());
    return create_table_sql(columns, name_);
}

// ---- schema --------------------------------------------------------------------------------

bool schema::create()
{
    // Each pass needs the previous one, as indexes and triggers name existing tables. Statements
    // that already ran are not undone here when a later one fails.
    return create_tables() && create_indexes() && create_triggers();
}

bool schema::create_tables()
{
    for (const table* t : tables_)
        if (!t->has_reference_columns() && !dbo_.exec(t->create_sql()))
            return false;
    for (const table* t : tables_)
        if (t->has_reference_columns() && !dbo_.exec(t->create_sql()))
            return false;
    // Both sides of a many-to-many relation can register the same join table, so the set lets the
    // first one create it. The kind is tested first, which keeps one-to-many names out of the set.
    std::set<std::string> created;
    for (const table* t : tables_)
        for (const auto& [name, r] : t->relations())
            if (r.kind == relation_kind::many_to_many && created.insert(name).second &&
                !dbo_.exec(create_table_sql(r.columns, name)))
                return false;
    return true;
}

bool schema::create_indexes()
{
    // Key columns are skipped, since the primary key already provides their lookup. Column
    // artist_id of table album gets the index album_artist_id_index.
    for (const table* t : tables_)
        for (const column& c : t->value_columns())
            if (c.is_indexed() &&
                !dbo_.exec(std::string("CREATE ") + (c.is_unique() ? "UNIQUE " : "") + "INDEX " + t->name() +
                           "_" + c.name() + "_index ON " + t->name() + "(" + c.name() + ")"))
                return false;
    return true;
}

bool schema::create_triggers()
{
    for (const table* t : tables_)
        for (const std::string& text : t->trigger_texts())
            if (!dbo_.exec(text))
                return false;
    // The extra statements run last, so they can refer to everything created before them.
    for (const std::string& text : extra_)
        if (!dbo_.exec(text))
            return false;
    return true;
}

} // namespace orm
