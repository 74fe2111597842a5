// Handles as ids in a table of shared pointers. An id is never handed out again once
// removed, so a call with a handle that another thread has just closed finds nothing
// instead of touching freed memory; a caller that got the object keeps it alive.
#pragma once
#include "Platform/Inet.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace Platform {

// Object must have a member `kind` of type Kind.
template <class Object, class Kind>
class HandleTable {
public:
    HINTERNET Add(std::shared_ptr<Object> pObject) {
        std::lock_guard<std::mutex> lock(m_mutex);
        uintptr_t nId = ++m_nLastId;
        m_objects.emplace(nId, std::move(pObject));
        return reinterpret_cast<HINTERNET>(nId);
    }

    template <class T>
    std::shared_ptr<T> Get(HINTERNET h, Kind kind) {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_objects.find(reinterpret_cast<uintptr_t>(h));
        if (it == m_objects.end() || it->second->kind != kind) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

    std::shared_ptr<Object> Remove(HINTERNET h) {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_objects.find(reinterpret_cast<uintptr_t>(h));
        if (it == m_objects.end()) return nullptr;
        std::shared_ptr<Object> p = std::move(it->second);
        m_objects.erase(it);
        return p;
    }

private:
    std::mutex m_mutex;
    uintptr_t m_nLastId = 0;
    std::unordered_map<uintptr_t, std::shared_ptr<Object>> m_objects;
};

}  // namespace Platform
