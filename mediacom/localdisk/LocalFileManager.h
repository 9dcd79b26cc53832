// Where live recordings go: the disks of the base configuration's disk list,
// one "qlix_video" folder on each, a use stamp per disk that names the disk
// being filled, and the oldest day folders deleted when every disk is full.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/ThreadRoot.h"

namespace localdisk {

constexpr const char* kRootFolder = "qlix_video";
constexpr const char* kStampFile = "vcfg.ini";
constexpr const char* kStampSection = "basen";
constexpr const char* kStampKey = "crtime";
constexpr uint32_t kRefreshMs = 30000;
constexpr uint32_t kThreadPauseMs = 40;
// How often the disks that hold open recordings are looked at.
constexpr uint32_t kWatchMs = 250;
// Characters a path may have, its terminating NUL included.
constexpr size_t kPathChars = 512;
// Seconds after the start a recording's name may say, when the start's own
// second is taken.
constexpr int kNameTries = 10;
// Used percentage of a disk that reports no size at all: never usable.
constexpr int kUsedWhenNoSize = 101;

struct DiskPair {
    char letter;     // 'C'..'Z'
    int maxPercent;  // used percentage the disk must stay below
};

// The pairs of a disk list as the settings store it: a letter and a
// percentage per pair, ended by a 0 byte or the end of the list.
std::vector<DiskPair> PairsOf(const uint8_t* list, size_t size);
// The pairs with upper-case letters, the first of each letter only.
std::vector<DiskPair> NormalPairs(const std::vector<DiskPair>& pairs);

// Why a vehicle licence cannot name a folder, or null when it can: it must
// be a single plain folder name inside the recordings root.
const char* LicenceFault(const std::string& vehicle);

// True for a day folder's name: "YYYY-MM-DD", digits and two dashes.
bool IsDayFolderName(const std::string& name);

}  // namespace localdisk

class CLocalFileManager : public CThreadRoot {
public:
    struct DiskState {
        char letter;
        int maxPercent;
        int usedPercent;
        uint32_t freeMiB;
        uint32_t stamp;
    };
    using PairSource = std::function<std::vector<localdisk::DiskPair>()>;
    using Clock = std::function<time_t()>;

    // The disk list is asked for once, at the first request. A watching
    // manager starts its thread with the first file and looks at the disks
    // every kWatchMs while recordings are open, so that sessions that run for
    // days do not fill them (WatchLocked).
    explicit CLocalFileManager(PairSource pairs, Clock clock = nullptr, bool watch = false);
    ~CLocalFileManager() override;

    // The media library's manager: its disks are the base configuration's.
    static CLocalFileManager& Library();

    // Refreshes the disk figures once kRefreshMs have passed; a watching
    // manager also watches the disks with open recordings.
    uint32_t threadProcess() override;

    // The path of a new recording of a vehicle's channel (drive letter form,
    // X:/qlix_video/<vehicle>/<day>/record/<channel>-<start>-<start>.avi),
    // its folders made; false when no disk can take a file, or the licence
    // cannot name a folder or makes the path longer than kPathChars (refused
    // before any disk is looked at).
    bool GetLocalFile(std::string* path, const std::string& vehicle, int32_t channel);

    // A new file for a recording whose disk is full, on another disk that
    // has room: never waits for the manager (false while it is busy) and
    // never deletes anything, so a data thread may ask.
    bool TryNextFile(std::string* path, const std::string& vehicle, int32_t channel, char full);
    // True once a disk was found past its maximum (until it has room again).
    bool IsFull(char letter) const;

    // Files being written are never deleted with their day (resolved paths).
    void FileOpened(const std::string& path);
    void FileClosed(const std::string& path);

    std::vector<DiskState> Disks();

private:
    struct Disk {
        char letter;
        int8_t maxPercent;
        int8_t usedPercent;
        uint32_t freeMiB;
        uint32_t stamp;
    };

    bool ChooseLocked(std::string* path, const std::string& vehicle, int32_t channel, bool mayFree, char avoid);
    void FirstUseLocked();
    void RefreshDueLocked();
    void RefreshLocked(Disk& disk);
    bool Usable(const Disk& disk) const;
    // Deletes the oldest days until a disk is usable (only that disk, when
    // given); its index, or -1.
    int FreeSpaceLocked(int only = -1, bool* anyDeleted = nullptr);
    void WatchLocked();
    bool HoldsOpenFile(const Disk& disk);
    bool PlaceLocked(int index, const std::string& vehicle, int32_t channel, std::string* path);
    void WriteStampLocked(Disk& disk, uint32_t stamp);
    bool DeleteDay(const std::string& dayFolder, int depth, int* files);
    bool IsOpen(const std::string& path);

    PairSource m_PairSource;
    Clock m_Clock;
    std::mutex m_Lock;
    std::vector<Disk> m_Disks;
    int m_nDiskCount = -1;
    uint32_t m_nLastRefresh = 0;
    bool m_bRefreshed = false;
    bool m_bWatch = false;
    std::atomic<uint32_t> m_nFullDisks{0};  // a bit per drive letter
    uint32_t m_nLastWatch = 0;
    bool m_bWatchResting = false;
    uint32_t m_nWatchRestFrom = 0;

    // Separate from m_Lock: a session closing its file must not wait for a
    // deletion in progress.
    std::mutex m_OpenLock;
    std::multiset<std::string> m_OpenFiles;
};
