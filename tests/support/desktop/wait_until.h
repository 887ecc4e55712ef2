// Waiting for a condition inside a GoogleTest test. QTest's QTRY_ macros report a failure to
// QTest's own log and leave the test function silently, which a GoogleTest test would count
// as passed; this wait returns the outcome for EXPECT_TRUE or ASSERT_TRUE instead.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>

namespace desktop_test {

// Runs the event loop until the condition holds or the bound (a generous one) passes;
// returns the condition's last value.
template <class Condition> bool wait_until(Condition condition, int bound_ms = 60000)
{
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > bound_ms)
            return condition();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QTest::qWait(5);
    }
    return true;
}

} // namespace desktop_test
