/*
 * Keeps one flag pointer per thread; a scope saves the previous pointer and restores it, so nested
 * scopes must end in reverse order.
 */
#include "core/net/transfer_abort.h"

namespace core2 {

namespace {
thread_local const std::atomic<bool>* current_flag = nullptr;
}

const std::atomic<bool>* transfer_abort_flag()
{
    return current_flag;
}

transfer_abort_scope::transfer_abort_scope(const std::atomic<bool>* flag) : previous_(current_flag)
{
    current_flag = flag;
}

transfer_abort_scope::~transfer_abort_scope()
{
    current_flag = previous_;
}

} // namespace core2
