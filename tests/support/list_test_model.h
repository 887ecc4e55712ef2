// A list model for tests of the list views: a fixed number of rows, each built by a function
// the test gives. Rows it does not hold are fetched as a paged model does (fetch, then
// requestPage from the event loop); requestPage records the row and marks it held.
#pragma once

#include "desktop/lists/list_model.h"

#include <functional>
#include <set>
#include <vector>

namespace test_support {

class list_test_model : public ListModel
{
public:
    // make(row, held): a new item for the row.
    using factory = std::function<Item*(int row, bool held)>;

    list_test_model(int rows, factory make, QObject* parent = nullptr)
        : ListModel(parent), rows_(rows), make_(std::move(make))
    {
    }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override { return parent.isValid() ? 0 : rows_; }
    void reload() override { ++reloads; }
    void requestPage(int firstRow) override
    {
        requested.push_back(firstRow);
        held.insert(firstRow);
    }
    Item* item(const QModelIndex& index) override
    {
        ++items_built;
        const int row = index.row();
        const bool is_held = fetch_missing == false || held.count(row) > 0;
        if (!is_held)
            emit fetch(row);
        return make_(row, is_held);
    }

    // An index for any row, in range or not.
    QModelIndex raw_index(int row) const { return createIndex(row, 0); }

    // When set, rows not in `held` are fetched.
    bool fetch_missing = false;
    std::set<int> held;
    std::vector<int> requested;
    int reloads = 0;
    int items_built = 0;

private:
    int rows_;
    factory make_;
};

} // namespace test_support
