// Named shared memory (POSIX shm) standing in for named file mappings.
// The creator removes the name when it closes, as a Windows mapping disappears
// with its last handle.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

class SharedMemory {
public:
    SharedMemory() = default;
    ~SharedMemory();
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;

    // Creates (or opens, if it exists) a named block of size bytes, zero-filled
    // when new, mapped read/write. The name is any text without '/'.
    bool create(const std::string& name, size_t size);
    // Opens an existing block read/write.
    bool open(const std::string& name, size_t size);
    void close();

    void* data() const { return data_; }
    size_t size() const { return size_; }
    bool isOpen() const { return data_ != nullptr; }

    // The POSIX object name used for a block name.
    static std::string posixName(const std::string& name);

private:
    void* data_ = nullptr;
    size_t size_ = 0;
    std::string posixName_;
    bool owner_ = false;
};

}  // namespace platform
