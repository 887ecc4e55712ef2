// Table descriptions and the SQL derived from them: columns with their flag bits,
// belongs-to links, has-many relations, the row statements, CREATE texts and the schema
// passes. The row types' `describe_columns` walks are the only place a column is declared.
#pragma once

#include "database/orm/sqlite.h"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace orm {

struct column_flag
{
    enum : std::uint32_t {
        key = 0x1,
        autoincrement = 0x2,
        not_null = 0x4,
        unique = 0x8,
        indexed = 0x10,
        now_on_insert = 0x20,
        now_on_update = 0x40,
        not_updated = 0x80,
        on_update_set_null = 0x04000000,
        on_update_restrict = 0x08000000,
        on_update_cascade = 0x10000000,
        on_delete_set_null = 0x20000000,
        on_delete_restrict = 0x40000000,
        on_delete_cascade = 0x80000000,
    };
};

enum class relation_kind : std::int32_t { one_to_many = 0, many_to_many = 1 };

template <class T> const char* sql_type_name()
{
    using U = std::remove_cv_t<T>;
    if constexpr (std::is_same_v<U, std::string>)
        return "TEXT";
    else if constexpr (std::is_floating_point_v<U>)
        return "REAL";
    else {
        static_assert(std::is_integral_v<U> || std::is_enum_v<U>, "unsupported column member type");
        return "INTEGER";
    }
}

class column
{
public:
    column(const std::string& name, const char* type, std::uint32_t flags, const char* default_text = nullptr,
           const char* references = nullptr);

    const std::string& name() const { return name_; }
    const char* type() const { return type_; }
    std::uint32_t flags() const { return flags_; }
    const std::string& default_text() const { return default_; }
    const std::string& references() const { return references_; }

    bool is_key() const { return flags_ & column_flag::key; }
    bool is_autoincrement() const { return (flags_ & 3u) == 3u; }
    bool is_not_null() const { return flags_ & column_flag::not_null; }
    bool is_unique() const { return flags_ & column_flag::unique; }
    bool is_indexed() const { return flags_ & column_flag::indexed; }
    bool is_updatable() const { return !(flags_ & column_flag::not_updated); }
    bool has_default() const { return !default_.empty(); }
    bool has_references() const { return !references_.empty(); }

    // The column's definition inside CREATE TABLE.
    std::string sql() const;

private:
    std::string name_;
    const char* type_;
    std::uint32_t flags_;
    std::string default_;
    std::string references_;
};

struct relation
{
    std::vector<column> columns;
    relation_kind kind = relation_kind::one_to_many;
    std::string select;
    std::string order_column;
    std::uint32_t owner_column_count = 0;
    std::string table_name;
    std::string insert;
    std::string remove; // the statement that takes one row out of the relation
    bool positioned = false;
    std::string owner_condition;
    std::string join;
};

template <class T> class ref;
template <class T> class interval_view;
template <class T> class row_table;

class table
{
public:
    table(const char* name, bool with_relations);
    virtual ~table() = default;

    const char* name() const { return name_; }
    bool with_relations() const { return with_relations_; }
    bool has_key() const { return !key_columns_.empty(); }
    std::size_t key_column_count() const { return key_columns_.size(); }
    const column& key_column(std::size_t i) const { return key_columns_[i]; }
    std::size_t value_column_count() const { return value_columns_.size(); }
    const column& value_column(std::size_t i) const { return value_columns_[i]; }
    const std::vector<column>& key_columns() const { return key_columns_; }
    const std::vector<column>& value_columns() const { return value_columns_; }
    // Case-insensitive (ASCII); value columns are searched first.
    bool has_column(const std::string& name) const;
    // The reference columns held for `target`; empty for a target never linked.
    const std::vector<column>& reference_columns(std::string_view target) const;
    bool has_reference_columns() const { return !references_.empty(); }
    // Null for a relation never registered.
    const orm::relation* find_relation(std::string_view table_name) const;
    const std::map<std::string, orm::relation, std::less<>>& relations() const { return relations_; }
    bool reads_back_inserts() const { return !relations_.empty(); }
    const std::vector<std::string>& trigger_texts() const { return triggers_; }

    void generate_sql();
    const std::string& select_all_sql() const { return select_all_; }
    const std::string& select_by_key_sql() const { return select_by_key_; }
    const std::string& insert_sql() const { return insert_; }
    const std::string& update_sql() const { return update_; }
    const std::string& delete_sql() const { return delete_; }
    std::string create_sql() const;

    // The walk operations of a table description.
    template <class M> void field(M& member, const char* name, std::uint32_t flags, const char* default_text);
    template <class U> void link(ref<U>& member, const char* prefix, std::uint32_t flags);
    template <class U>
    void relation(interval_view<U>& member, relation_kind kind, const char* table_name, const char* prefix,
                  const char* order);

    // Registration steps shared by the templates above.
    void add_field(const column& c);
    void add_link(const table& target, const char* prefix, std::uint32_t flags);
    void add_relation(const table& target, relation_kind kind, const std::string& table_name,
                      const std::string& prefix, const char* order);

private:
    std::string select_all_;
    std::string select_by_key_;
    std::string insert_;
    std::string update_;
    std::string delete_;
    const char* name_;
    std::map<std::string, std::vector<column>, std::less<>> references_;
    std::map<std::string, orm::relation, std::less<>> relations_;
    std::vector<column> value_columns_;
    std::vector<column> key_columns_;
    bool with_relations_;
    std::vector<std::string> triggers_;
};

// Appends a reference column per key column of `target` (prefix + "_" + key name) and
// returns how many it appended.
int add_reference_columns(const table& target, const std::string& prefix, std::vector<column>& columns,
                          std::uint32_t flags);
std::string create_table_sql(const std::vector<column>& columns, const std::string& table_name);

// Registers a has-many relation of an owner description to the row type U.
template <class U> struct sql_builder
{
    static void build(table& owner, relation_kind kind, const char* table_name, const char* prefix,
                      const char* order);
};

// The description of row type T's table. `instance` is the one full description, built
// once on first use; temporary descriptions (full = false) hold only their plain columns.
template <class T> class row_table : public table
{
public:
    row_table(const char* name, bool full) : table(name, full)
    {
        T row;
        row.describe_columns(static_cast<table&>(*this));
        if (full)
            generate_sql();
    }
    static const row_table& instance()
    {
        static const row_table description(T::table_name, true);
        return description;
    }
};

// The tables to create on one connection.
class schema
{
public:
    explicit schema(dbo& db) : dbo_(db) {}
    void add(const table& t) { tables_.push_back(&t); }
    void add_statement(const std::string& sql) { extra_.push_back(sql); }

    // Tables, then indexes, then triggers and the extra statements; stops at the first
    // failing pass.
    bool create();
    bool create_tables();
    bool create_indexes();
    bool create_triggers();

private:
    std::vector<std::string> extra_;
    dbo& dbo_;
    std::vector<const table*> tables_;
};

// ---- walk adapters used by the rows' describe_columns ---------------------------------------

template <class V, class M>
void field(V& visitor, M& member, const char* name, std::uint32_t flags = 0,
           const char* default_text = nullptr)
{
    visitor.field(member, name, flags, default_text);
}

template <class V, class U>
void belongs_to(V& visitor, ref<U>& member, const char* prefix, std::uint32_t flags = 0)
{
    visitor.link(member, prefix, flags);
}

template <class V, class U>
void has_many(V& visitor, interval_view<U>& member, relation_kind kind, const char* table_name,
              const char* prefix, const char* order = nullptr)
{
    visitor.relation(member, kind, table_name, prefix, order);
}

// ---- template definitions --------------------------------------------------------------------

template <class M> void table::field(M&, const char* name, std::uint32_t flags, const char* default_text)
{
    add_field(column(name, sql_type_name<M>(), flags, default_text, nullptr));
}

template <class U> void table::link(ref<U>&, const char* prefix, std::uint32_t flags)
{
    if (!with_relations_)
        return;
    row_table<U> target(U::table_name, false);
    add_link(target, prefix, flags);
}

template <class U>
void table::relation(interval_view<U>&, relation_kind kind, const char* table_name, const char* prefix,
                     const char* order)
{
    sql_builder<U>::build(*this, kind, table_name, prefix, order);
}

template <class U>
void sql_builder<U>::build(table& owner, relation_kind kind, const char* table_name, const char* prefix,
                           const char* order)
{
    if (!owner.with_relations())
        return;
    row_table<U> target(U::table_name, false);
    owner.add_relation(target, kind, table_name, prefix, order);
}

} // namespace orm
