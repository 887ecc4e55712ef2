// A bounded first-in-first-out list shared between threads: a push that fills it drops the
// oldest entry, so at most capacity - 1 entries remain. Duplicates are kept.
#pragma once

#include <QMutex>
#include <QMutexLocker>

#include <list>

template <class T> class WaitingList
{
public:
    explicit WaitingList(int capacity) : capacity_(capacity) {}

    void push(const T& value)
    {
        QMutexLocker lock(&mutex_);
        entries_.push_back(value);
        if (static_cast<int>(entries_.size()) >= capacity_)
            entries_.pop_front();
    }

    // The oldest entry, removed; false (and `out` untouched) when the list is empty.
    bool pop(T& out)
    {
        QMutexLocker lock(&mutex_);
        if (entries_.empty())
            return false;
        out = entries_.front();
        entries_.pop_front();
        return true;
    }

    int size() const
    {
        QMutexLocker lock(&mutex_);
        return static_cast<int>(entries_.size());
    }

    bool isEmpty() const { return size() == 0; }

    // A copy of the entries, oldest first.
    std::list<T> entries() const
    {
        QMutexLocker lock(&mutex_);
        return entries_;
    }

private:
    const int capacity_;
    mutable QMutex mutex_;
    std::list<T> entries_;
};
