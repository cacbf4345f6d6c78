// The sorted timer list.

#include <system/SystemTimer.h>

namespace chip {
namespace System {

// Keeps timers in a singly linked list sorted by wake time, so the next one due is at the head.
// The nodes belong to the caller and carry the link themselves; a node must not be added while it
// is still in a list. Timers with equal times stay in the order they were added.
TimerList::Node* TimerList::Add(Node* node) {
    if (mEarliestTimer == nullptr || node->mAwakenTime < mEarliestTimer->mAwakenTime) {
        node->mNextTimer = mEarliestTimer;
        mEarliestTimer = node;
        return mEarliestTimer;
    }
    Node* prior = mEarliestTimer;
    // Passing equal times puts a new 20 in 10, 20, 30 behind the old 20.
    while (prior->mNextTimer != nullptr && prior->mNextTimer->mAwakenTime <= node->mAwakenTime) {
        prior = prior->mNextTimer;
    }
    node->mNextTimer = prior->mNextTimer;
    prior->mNextTimer = node;
    return mEarliestTimer;
}

TimerList::Node* TimerList::Remove(Node* node) {
    for (Node** link = &mEarliestTimer; *link != nullptr; link = &(*link)->mNextTimer) {
        if (*link == node) {
            *link = node->mNextTimer;
            node->mNextTimer = nullptr;
            break;
        }
    }
    return mEarliestTimer;
}

// Takes out the first match only and returns that node, or null, whereas the overload above
// returns the new head.
TimerList::Node* TimerList::Remove(TimerCompleteCallback onComplete, void* appState) {
    for (Node** link = &mEarliestTimer; *link != nullptr; link = &(*link)->mNextTimer) {
        Node* node = *link;
        if (node->Matches(onComplete, appState)) {
            *link = node->mNextTimer;
            node->mNextTimer = nullptr;
            return node;
        }
    }
    return nullptr;
}

TimerList::Node* TimerList::PopEarliest() {
    Node* node = mEarliestTimer;
    if (node != nullptr) {
        mEarliestTimer = node->mNextTimer;
        node->mNextTimer = nullptr;
    }
    return node;
}

// Strictly earlier: a timer due exactly at t stays.
TimerList::Node* TimerList::PopIfEarlier(Clock::Timestamp t) {
    if (mEarliestTimer == nullptr || mEarliestTimer->mAwakenTime >= t) return nullptr;
    return PopEarliest();
}

TimerList::Node* TimerList::GetTimer(TimerCompleteCallback onComplete, void* appState) const {
    for (Node* node = mEarliestTimer; node != nullptr; node = node->mNextTimer) {
        if (node->Matches(onComplete, appState)) return node;
    }
    return nullptr;
}

size_t TimerList::Count() const {
    size_t count = 0;
    for (Node* node = mEarliestTimer; node != nullptr; node = node->mNextTimer) count++;
    return count;
}

}  // namespace System
}  // namespace chip
