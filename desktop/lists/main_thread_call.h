// Hands a library command's report to an interface object. The command reports on the
// library's worker thread (or, when a newer command discarded it, in the thread that posted
// that one); the object may have been deleted by then. The call is queued to the interface
// thread and runs there only while the object still exists.
#pragma once

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>

#include <type_traits>
#include <utility>

// call(target) runs in the interface thread, unless the target is gone by then.
template <class T, class Call> void callInInterfaceThread(const QPointer<T>& target, Call call)
{
    // A report that comes after the application has ended has nowhere to go.
    QCoreApplication* application = QCoreApplication::instance();
    if (application == nullptr)
        return;
    QMetaObject::invokeMethod(
        application,
        [target, call = std::move(call)]() {
            if (T* alive = target.data())
                call(*alive);
        },
        Qt::QueuedConnection);
}

// The callback of a library command whose report goes to `object`'s signal. The callback
// holds `kept` (what the command reads or fills, shared with it) for as long as the command
// holds the callback; in the interface thread, and only while the object still exists, it
// emits signal(status, values...).
template <class T, class... Arguments, class Kept, class... Values>
auto reportInInterfaceThread(std::type_identity_t<T>* object, void (T::*signal)(Arguments...), Kept kept,
                             Values... values)
{
    return [target = QPointer<T>(object), signal, kept = std::move(kept), values...](int status, auto&) {
        callInInterfaceThread(target, [signal, status, values...](T& alive) { emit(alive.*signal)(status, values...); });
    };
}

// The same for a count: the signal gets the status and the number the command counted.
template <class T, class Kept>
auto reportCountInInterfaceThread(std::type_identity_t<T>* object, void (T::*signal)(int, int), Kept kept)
{
    return [target = QPointer<T>(object), signal, kept = std::move(kept)](int status, int& received) {
        const int count = received;
        callInInterfaceThread(target, [signal, status, count](T& alive) { emit(alive.*signal)(status, count); });
    };
}
