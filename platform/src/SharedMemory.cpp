/*
 * Wraps a named POSIX shared memory block mapped read-write into this process. create makes the
 * block, or joins an existing block of that name and grows it to at least the requested size. open
 * only joins, and it refuses a block smaller than asked. The object that created the name unlinks
 * it in close, which the destructor also calls. Both create and open first close any mapping the
 * object already holds.
 */
#include "platform/SharedMemory.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

// The name becomes "/name", so a slash inside would change its meaning, and the length is kept
// below NAME_MAX.
bool validName(const std::string& name) {
    return !name.empty() && name.size() < NAME_MAX && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

}  // namespace

SharedMemory::~SharedMemory() { close(); }

std::string SharedMemory::posixName(const std::string& name) { return "/" + name; }

bool SharedMemory::create(const std::string& name, size_t size) {
    close();
    if (!validName(name) || size == 0) return false;
    const std::string pname = posixName(name);
    bool created = true;
    // O_EXCL tells a fresh block from an existing one. Only a fresh block is owned, and so
    // unlinked on failure or close.
    int fd = shm_open(pname.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0 && errno == EEXIST) {
        // Like a mapping created under an existing name: the existing block is used.
        created = false;
        fd = shm_open(pname.c_str(), O_RDWR, 0600);
    }
    if (fd < 0) return false;
    struct stat st{};
    if (fstat(fd, &st) != 0) {
        ::close(fd);
        if (created) shm_unlink(pname.c_str());
        return false;
    }
    // A new block (size 0) or a smaller existing one grows; growing never moves
    // what others have mapped.
    if (uint64_t(st.st_size) < size && ftruncate(fd, off_t(size)) != 0) {
        ::close(fd);
        if (created) shm_unlink(pname.c_str());
        return false;
    }
    // The descriptor is closed right after mmap; the mapping stays usable until munmap.
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED) {
        if (created) shm_unlink(pname.c_str());
        return false;
    }
    data_ = p;
    size_ = size;
    posixName_ = pname;
    owner_ = created;
    return true;
}

bool SharedMemory::open(const std::string& name, size_t size) {
    close();
    if (!validName(name) || size == 0) return false;
    const std::string pname = posixName(name);
    const int fd = shm_open(pname.c_str(), O_RDWR, 0600);
    if (fd < 0) return false;
    struct stat st{};
    // Mapping past the end of the object would fault on access.
    if (fstat(fd, &st) != 0 || uint64_t(st.st_size) < size) {
        ::close(fd);
        return false;
    }
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED) return false;
    data_ = p;
    size_ = size;
    posixName_ = pname;
    owner_ = false;
    return true;
}

void SharedMemory::close() {
    if (data_ != nullptr) munmap(data_, size_);
    // Unlinking only removes the name for later opens. Processes that still map the block keep
    // their memory.
    if (owner_ && !posixName_.empty()) shm_unlink(posixName_.c_str());
    data_ = nullptr;
    size_ = 0;
    posixName_.clear();
    owner_ = false;
}

}  // namespace platform
