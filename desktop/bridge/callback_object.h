// Relays a completion callback of the engine, which runs on one of the engine's threads, to
// Qt signals. Listeners in another thread connect to the signals with queued connections.
#pragma once

#include <QObject>

#include <mutex>

class CallbackObject : public QObject
{
    Q_OBJECT

public:
    CallbackObject() = default;

    // Shaped as the engine's completion callbacks (one int, ignored).
    void onFinished(int);
    void onUpdated(int);
    bool isFinished() const;

signals:
    void finished();
    void updated();

private:
    mutable std::mutex mutex_;
    bool finished_ = false;
};
