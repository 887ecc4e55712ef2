#include "database/orm/orm.h"

namespace orm {

void read_values(const statement& st, const std::vector<column>& columns, std::vector<value>& values,
                 std::size_t count)
{
    std::size_t n = std::min(count, columns.size());
    values.assign(n, value());
    for (std::size_t i = 0; i < n; ++i) {
        value& v = values[i];
        int index = st.column_index(columns[i].name().c_str());
        if (index < 0)
            continue; // not a result column: NULL
        v.kind = st.column_type(index);
        if (v.kind == 1)
            v.integer = st.column_int64(index);
        else if (v.kind == 3)
            st.get_string(index, v.text);
    }
}

} // namespace orm
