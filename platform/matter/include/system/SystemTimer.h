#pragma once

// The system layer's timers: nodes kept in a list sorted by due time, taken
// from a fixed pool.

#include <system/SystemClock.h>
#include <system/SystemConfig.h>
#include <system/SystemLayer.h>
#include <system/SystemStats.h>
#include <lib/support/Pool.h>

namespace chip {
namespace System {

/** A singly linked list of timers, earliest first; equal due times keep their insertion order. */
class TimerList {
public:
    class Node {
    public:
        Node(Layer& layer, Clock::Timestamp awakenTime, TimerCompleteCallback onComplete, void* appState)
            : mAwakenTime(awakenTime), mLayer(&layer), mOnComplete(onComplete), mAppState(appState) {}

        Clock::Timestamp AwakenTime() const {
            return mAwakenTime;
        }
        Layer& GetSystemLayer() const {
            return *mLayer;
        }
        TimerCompleteCallback GetCallback() const {
            return mOnComplete;
        }
        void* GetAppState() const {
            return mAppState;
        }
        bool Matches(TimerCompleteCallback onComplete, void* appState) const {
            return mOnComplete == onComplete && mAppState == appState;
        }

    private:
        friend class TimerList;
        Clock::Timestamp mAwakenTime;
        Layer* mLayer;
        TimerCompleteCallback mOnComplete;
        void* mAppState;
        Node* mNextTimer = nullptr;
    };

    TimerList() = default;

    /** Inserts after every node due at or before it; returns the earliest node. */
    Node* Add(Node* node);
    /** Takes node out when it is in the list; returns the earliest node. */
    Node* Remove(Node* node);
    /** Takes the first node of (onComplete, appState) out and returns it, or null. */
    Node* Remove(TimerCompleteCallback onComplete, void* appState);
    /** Takes the earliest node out and returns it, or null. */
    Node* PopEarliest();
    /** Takes the earliest node out when it is due before t. */
    Node* PopIfEarlier(Clock::Timestamp t);
    Node* Earliest() const {
        return mEarliestTimer;
    }
    /** The first node of (onComplete, appState), or null. */
    Node* GetTimer(TimerCompleteCallback onComplete, void* appState) const;
    bool Empty() const {
        return mEarliestTimer == nullptr;
    }
    size_t Count() const;

private:
    Node* mEarliestTimer = nullptr;
};

/** The pool the timer nodes come from, counted in the system statistics. */
template <typename T = TimerList::Node, size_t N = CHIP_SYSTEM_CONFIG_NUM_TIMERS>
class TimerPool {
public:
    /** A new node, or null when every node is in use. */
    T* Create(Layer& layer, Clock::Timestamp awakenTime, TimerCompleteCallback onComplete, void* appState) {
        T* timer = mTimerPool.CreateObject(layer, awakenTime, onComplete, appState);
        if (timer != nullptr) SYSTEM_STATS_INCREMENT(Stats::kSystemLayer_NumTimers);
        return timer;
    }
    void Release(T* timer) {
        mTimerPool.ReleaseObject(timer);
        SYSTEM_STATS_DECREMENT(Stats::kSystemLayer_NumTimers);
    }
    void ReleaseAll() {
        mTimerPool.ForEachActiveObject([this](T* timer) {
            Release(timer);
            return true;
        });
    }
    /** Gives the node back, then calls its callback (so the callback may start a timer in its place). */
    void Invoke(T* timer) {
        Layer* layer = &timer->GetSystemLayer();
        TimerCompleteCallback onComplete = timer->GetCallback();
        void* appState = timer->GetAppState();
        Release(timer);
        onComplete(layer, appState);
    }
    size_t Allocated() const {
        return mTimerPool.Allocated();
    }
    static constexpr size_t Capacity() {
        return N;
    }

private:
    ObjectPool<T, N> mTimerPool;
};

}  // namespace System
}  // namespace chip
