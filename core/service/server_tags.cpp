#include "core/service/server_tags.h"

#include "core/db/dbo_manager.h"
#include "core/db/prepared_statements.h"
#include "database/orm/orm.h"

#include <filesystem>

namespace core2 {

reassign_command::reassign_command(json_response* response, int database_id) : sequential_command(database_id, 0)
{
    if (response) {
        entries_ = response->reassign;
        response->reassign.clear();
    }
}

void reassign_command::execute()
{
    orm::dbo& db = *dbo_manager::instance().dbo(database_id);
    prepared_statements& statements = prepared_statements::instance();
    if (!statements.update_server_id_by_server_id(database_id))
        statements.prepare(database_id);
    orm::transaction_guard transaction(db);
    auto lock = statements.lock(database_id);
    orm::statement* update = statements.update_server_id_by_server_id(database_id);
    if (!update)
        return;
    // An empty id is stored as NULL, which is what "not uploaded" reads.
    auto bind = [&](int index, const std::string& text) {
        if (text.empty())
            update->bind_null(index);
        else
            update->bind_string(index, text);
    };
    for (const reassign_json_t& entry : entries_) {
        if (entry.oldId.empty())
            continue;
        bind(1, entry.newId);
        bind(2, entry.uploadId);
        update->bind_string(3, entry.oldId);
        update->step();
        update->reset();
    }
    lock.unlock();
    transaction.commit();
}

bool has_to_be_cleaned::check(const std::string& file_name)
{
    if (test(file_name))
        return true;
    return next_ ? next_->check(file_name) : false;
}

bool file_cleaner::test(const std::string& file_name)
{
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(std::filesystem::u8path(file_name), ec);
    return status.type() == std::filesystem::file_type::not_found;
}

bool iPod_cleaner::test(const std::string&)
{
    return false;
}

} // namespace core2
