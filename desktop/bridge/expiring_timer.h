// A single-shot timer that every reset() starts again: expired() comes once, one interval
// after the last reset.
#pragma once

#include <QObject>

class ExpiringTimer : public QObject
{
    Q_OBJECT

public:
    explicit ExpiringTimer(int intervalMs, QObject* parent = nullptr);
    ~ExpiringTimer() override;

    int interval() const { return interval_; }
    // Takes effect at the next reset().
    void setInterval(int intervalMs) { interval_ = intervalMs; }
    bool isActive() const { return timer_id_ != 0; }

signals:
    void expired();

public slots:
    void reset();
    void stop();

protected:
    void timerEvent(QTimerEvent* event) override;

private:
    int interval_;
    int timer_id_ = 0;
};
