// Hands a library command's report to an interface object. The command reports on the
// library's worker thread (or, when a newer command discarded it, in the thread that posted
// that one); the object may have been deleted by then. The call is queued to the interface
// thread and runs there only while the object still exists.
#pragma once

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>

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
