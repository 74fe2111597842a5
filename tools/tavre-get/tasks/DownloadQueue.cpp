/*
 * Takes waiting downloads out in first-in, first-out order and lists the waiting requests for the
 * display; callers check HasStart or HasAdd before a pop, since front() needs a non-empty deque.
 */
#include "tasks/DownloadQueue.h"

#include "cli/UrlCheck.h"

uint32_t DownloadQueue::PopStart() {
    const uint32_t id = m_starts.front();
    m_starts.pop_front();
    m_waitingIds.erase(id);
    return id;
}

QueuedAdd DownloadQueue::PopAdd() {
    QueuedAdd add = m_adds.front();
    m_adds.pop_front();
    return add;
}

std::vector<TaskView> DownloadQueue::AddViews() const {
    std::vector<TaskView> views;
    for (const QueuedAdd& add : m_adds) {
        TaskView v;
        v.name = add.request.output.empty() ? UrlCheck::Masked(add.request.url) : add.request.output;
        v.state = ViewState::Queued;
        views.push_back(v);
    }
    return views;
}
