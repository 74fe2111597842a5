#include "tasks/DownloadQueue.h"

#include "cli/UrlCheck.h"

#include <algorithm>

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

bool DownloadQueue::TakeAdd(uint64_t nKey, QueuedAdd& out) {
    for (auto it = m_adds.begin(); it != m_adds.end(); ++it) {
        if (it->nKey != nKey) continue;
        out = *it;
        m_adds.erase(it);
        return true;
    }
    return false;
}

void DownloadQueue::DropStart(uint32_t nTaskId) {
    m_waitingIds.erase(nTaskId);
    m_starts.erase(std::remove(m_starts.begin(), m_starts.end(), nTaskId), m_starts.end());
}
