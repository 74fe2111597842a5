// The downloads that wait for their turn. At most a given number run at once (-j);
// the others wait here in the order they were asked for and begin as running ones
// end. Two kinds wait: requests not yet given to the engine (added when their turn
// comes) and tasks loaded from a session, which the engine holds but has not started.
#pragma once
#include "types/DownloadRequest.h"
#include "types/TaskView.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <vector>

// A request that waits, with the folder its file goes to.
struct QueuedAdd {
    DownloadRequest request;
    std::string folder;
    uint64_t nKey = 0;  // the host's name for the download
};

class DownloadQueue {
public:
    explicit DownloadQueue(size_t nMaxActive) : m_nMaxActive(nMaxActive ? nMaxActive : 1) {}

    void PushAdd(const QueuedAdd& add) { m_adds.push_back(add); }
    void PushStart(uint32_t nTaskId) {
        m_starts.push_back(nTaskId);
        m_waitingIds.insert(nTaskId);
    }

    void SetMaxActive(size_t nMaxActive) { m_nMaxActive = nMaxActive ? nMaxActive : 1; }
    size_t MaxActive() const { return m_nMaxActive; }
    // Takes the waiting request of that key out of the queue; false when none waits.
    bool TakeAdd(uint64_t nKey, QueuedAdd& out);
    // The loaded task no longer waits to be started.
    void DropStart(uint32_t nTaskId);

    // How many may begin now while nActive run.
    size_t Room(size_t nActive) const { return nActive >= m_nMaxActive ? 0 : m_nMaxActive - nActive; }
    // Loaded tasks go first: the engine already holds them.
    bool HasStart() const { return !m_starts.empty(); }
    uint32_t PopStart();
    bool HasAdd() const { return !m_adds.empty(); }
    QueuedAdd PopAdd();

    bool Empty() const { return m_starts.empty() && m_adds.empty(); }
    // A loaded task that has not been started yet.
    bool Waiting(uint32_t nTaskId) const { return m_waitingIds.count(nTaskId) != 0; }
    const std::deque<QueuedAdd>& Adds() const { return m_adds; }
    // The requests that wait, as the display shows them.
    std::vector<TaskView> AddViews() const;

private:
    size_t m_nMaxActive;
    std::deque<uint32_t> m_starts;
    std::set<uint32_t> m_waitingIds;
    std::deque<QueuedAdd> m_adds;
};
