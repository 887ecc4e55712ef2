/*
 * Copies columns of the current result row into typed values, matched by name; the vector overload
 * sizes its output and delegates.
 */
#include "database/orm/orm.h"

#include <algorithm>

namespace orm {

void read_values(const statement& st, const column* columns, value* values, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) {
        value& v = values[i];
        // Clears what an earlier row left, since a missing column is skipped below.
        v = value();
        int index = st.column_index_stable(columns[i].name().c_str());
        if (index < 0)
            continue; // not a result column: NULL
        v.kind = st.column_type(index);
        if (v.kind == 1)
            v.integer = st.column_int64(index);
        else if (v.kind == 3)
            st.get_string(index, v.text);
    }
}

void read_values(const statement& st, const std::vector<column>& columns, std::vector<value>& values,
                 std::size_t count)
{
    // The default count, the largest size_t, is cut to the number of columns.
    values.resize(std::min(count, columns.size()));
    read_values(st, columns.data(), values.data(), values.size());
}

} // namespace orm
