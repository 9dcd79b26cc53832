// Handles given out for engine objects: numbers that are never reused, so a
// handle kept after its object was closed finds nothing and is treated as
// null, and a handle of one kind is not found among the others.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

// The next handle number, process-wide across every kind of object.
uintptr_t NextHandleNumber();

template <typename T>
class CHandleTable {
public:
    // A new handle for the object.
    void* Add(std::shared_ptr<T> object) {
        std::lock_guard<std::mutex> lock(m_mutex);
        const uintptr_t number = NextHandleNumber();
        m_objects.emplace(number, std::move(object));
        return reinterpret_cast<void*>(number);
    }

    // The object, kept alive while the caller holds it; null when unknown.
    std::shared_ptr<T> Find(const void* handle) {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_objects.find(reinterpret_cast<uintptr_t>(handle));
        return it == m_objects.end() ? nullptr : it->second;
    }

    // Forgets the handle and returns its object (null when unknown).
    std::shared_ptr<T> Remove(const void* handle) {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_objects.find(reinterpret_cast<uintptr_t>(handle));
        if (it == m_objects.end()) {
            return nullptr;
        }
        std::shared_ptr<T> object = std::move(it->second);
        m_objects.erase(it);
        return object;
    }

private:
    std::mutex m_mutex;
    std::map<uintptr_t, std::shared_ptr<T>> m_objects;
};
