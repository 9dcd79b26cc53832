#include "LocalFileManager.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <map>

#include "mediacom/MediaClient.h"
#include "platform/Clock.h"
#include "platform/DebugSink.h"
#include "platform/Drives.h"
#include "platform/IniFile.h"

namespace localdisk {

std::vector<DiskPair> PairsOf(const uint8_t* list, size_t size) {
    std::vector<DiskPair> pairs;
    for (size_t i = 0; list != nullptr && i + 1 < size && list[i] != 0; i += 2) {
        pairs.push_back({static_cast<char>(list[i]), static_cast<int>(static_cast<int8_t>(list[i + 1]))});
    }
    return pairs;
}

std::vector<DiskPair> NormalPairs(const std::vector<DiskPair>& pairs) {
    std::vector<DiskPair> out;
    for (DiskPair pair : pairs) {
        pair.letter = static_cast<char>(std::toupper(static_cast<unsigned char>(pair.letter)));
        const bool known = std::any_of(out.begin(), out.end(), [&](const DiskPair& p) { return p.letter == pair.letter; });
        if (pair.letter >= 'A' && pair.letter <= 'Z' && !known) {
            out.push_back(pair);  // one record per disk: "d" and "D" are one drive
        }
    }
    return out;
}

const char* LicenceFault(const std::string& vehicle) {
    if (vehicle.empty()) {
        return "empty";
    }
    if (vehicle == "." || vehicle == "..") {
        return "a relative folder";
    }
    for (const char c : vehicle) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\') {
            return "a path separator";
        }
        if (c == ':') {
            return "a drive mark";  // "D:x" would read as a drive on the designed system
        }
        if (u < 0x20 || u == 0x7F) {
            return "a control character";
        }
    }
    return nullptr;
}

bool IsDayFolderName(const std::string& name) {
    if (name.size() != 10 || name[4] != '-' || name[7] != '-') {
        return false;
    }
    for (size_t i = 0; i < name.size(); ++i) {
        if (i != 4 && i != 7 && (name[i] < '0' || name[i] > '9')) {
            return false;
        }
    }
    return true;
}

}  // namespace localdisk

namespace {

using namespace localdisk;

std::string DriveRoot(char letter) { return std::string(1, letter) + ":/" + kRootFolder; }

bool IsPlainFolder(const std::string& path) {
    struct stat st{};
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Entries of a folder, without "." and "..".
std::vector<std::string> EntriesOf(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) {
        return names;
    }
    while (const dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    closedir(dir);
    return names;
}

// Wide (UTF-16) characters of a UTF-8 text: two for a character beyond
// U+FFFF, one for any other character or stray byte.
size_t WideCount(const std::string& text) {
    size_t n = 0;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        n += (u & 0xC0) != 0x80 ? (u >= 0xF0 ? 2 : 1) : 0;
    }
    return n;
}

// Every path of a recording has this many characters besides the licence
// and the channel's digits: "X:/qlix_video/" "/YYYY-MM-DD/record/"
// "-YYYYMMDDhhmmss-hhmmss.avi".
constexpr size_t kFixedPathChars = 14 + 19 + 26;

bool PathFits(const std::string& vehicle, int32_t channel) {
    const size_t channelChars = std::max<size_t>(2, std::to_string(channel).size());
    return kFixedPathChars + WideCount(vehicle) + channelChars < kPathChars;
}

// Deletion never goes deeper than a recording day does (day/record/file)
// by much: anything deeper is not ours to walk.
constexpr int kMaxDeleteDepth = 8;

}  // namespace

CLocalFileManager::CLocalFileManager(PairSource pairs, Clock clock, bool watch)
    : m_PairSource(std::move(pairs)), m_Clock(std::move(clock)), m_bWatch(watch) {}

CLocalFileManager::~CLocalFileManager() { StopThread(); }

CLocalFileManager& CLocalFileManager::Library() {
    // Never destroyed: data threads of groups a host never deleted may still
    // finish their files while the process exits.
    static CLocalFileManager* manager = new CLocalFileManager(
        [] {
            const OCX_BASECONFIG& config = MediaBaseConfig();
            return PairsOf(config.szPartitions, sizeof config.szPartitions);
        },
        nullptr, true);
    return *manager;
}

uint32_t CLocalFileManager::threadProcess() {
    std::lock_guard<std::mutex> lock(m_Lock);
    if (m_nDiskCount >= 0) {
        RefreshDueLocked();
        if (m_bWatch && platform::GetTickCount() - m_nLastWatch >= kWatchMs) {
            WatchLocked();
            m_nLastWatch = platform::GetTickCount();
        }
    }
    return kThreadPauseMs;
}

// The design chose a disk only when a file was opened: a live view that
// never reconnects wrote on until its disk was full. Recordings on a disk
// past its maximum move on to a new file at their next key frame (see
// CLocalRecording); when no disk has room, the oldest days go as for a new
// file. A disk that still fills up to halfway between its maximum and 100 %
// (recordings that cannot move) has its own oldest days deleted.
void CLocalFileManager::WatchLocked() {
    const uint32_t now = platform::GetTickCount();
    if (m_bWatchResting && now - m_nWatchRestFrom < kRefreshMs) {
        return;  // the last look found nothing to delete
    }
    m_bWatchResting = false;
    bool anyUsable = false;
    std::vector<size_t> written;
    for (size_t i = 0; i < m_Disks.size(); ++i) {
        RefreshLocked(m_Disks[i]);
        anyUsable = anyUsable || Usable(m_Disks[i]);
        if (HoldsOpenFile(m_Disks[i])) {
            written.push_back(i);
        }
    }
    if (written.empty()) {
        return;
    }
    bool deleted = false;
    bool tried = false;
    if (!anyUsable) {
        platform::DebugPrintfA("every recording disk is full, the oldest days go.\n");
        tried = true;
        FreeSpaceLocked(-1, &deleted);
    } else {
        for (const size_t i : written) {
            const Disk& disk = m_Disks[i];
            if (disk.usedPercent >= (disk.maxPercent + 100) / 2) {
                platform::DebugPrintfA("the recording disk %c is %d%% used, its oldest days go.\n", disk.letter,
                                       disk.usedPercent);
                tried = true;
                FreeSpaceLocked(static_cast<int>(i), &deleted);
            }
        }
    }
    if (tried && !deleted) {
        // Only open recordings, or what is not recordings, fill the disks:
        // looked at again with the next refresh, not four times a second.
        m_bWatchResting = true;
        m_nWatchRestFrom = now;
    }
}

bool CLocalFileManager::HoldsOpenFile(const Disk& disk) {
    const std::string root = platform::ResolvePath(DriveRoot(disk.letter)) + "/";
    std::lock_guard<std::mutex> lock(m_OpenLock);
    for (const std::string& path : m_OpenFiles) {
        if (path.compare(0, root.size(), root) == 0) {
            return true;
        }
    }
    return false;
}

void CLocalFileManager::FirstUseLocked() {
    if (m_nDiskCount >= 0) {
        return;
    }
    const std::vector<DiskPair> pairs = NormalPairs(m_PairSource ? m_PairSource() : std::vector<DiskPair>{});
    for (const DiskPair& pair : pairs) {
        platform::DiskSpace space;
        if (!platform::GetDiskSpace(std::string(1, pair.letter) + ":/", &space)) {
            platform::DebugPrintfA("the recording disk %c cannot be examined, it is left out.\n", pair.letter);
            continue;
        }
        Disk disk{pair.letter, static_cast<int8_t>(pair.maxPercent), 0, 0, 0};
        const std::string ini = DriveRoot(pair.letter) + "/" + kStampFile;
        disk.stamp = platform::GetPrivateProfileInt(kStampSection, kStampKey, 0, ini.c_str());
        m_Disks.push_back(disk);
    }
    m_nDiskCount = static_cast<int>(m_Disks.size());
}

void CLocalFileManager::RefreshDueLocked() {
    const uint32_t now = platform::GetTickCount();
    if (m_bRefreshed && now - m_nLastRefresh <= kRefreshMs) {
        return;
    }
    for (Disk& disk : m_Disks) {
        RefreshLocked(disk);
    }
    m_nLastRefresh = now;
    m_bRefreshed = true;
}

void CLocalFileManager::RefreshLocked(Disk& disk) {
    platform::DiskSpace space;
    if (!platform::GetDiskSpace(std::string(1, disk.letter) + ":/", &space)) {
        space = {};  // a disk that went away counts as one without size
    }
    const uint64_t freeMiB = space.freeBytes >> 20;
    const uint64_t totalMiB = space.totalBytes >> 20;
    disk.freeMiB = static_cast<uint32_t>(std::min<uint64_t>(freeMiB, UINT32_MAX));
    disk.usedPercent = totalMiB == 0 ? kUsedWhenNoSize
                                     : static_cast<int8_t>((totalMiB - std::min(freeMiB, totalMiB)) * 100 / totalMiB);
    if (disk.letter >= 'A' && disk.letter <= 'Z') {
        const uint32_t bit = 1u << (disk.letter - 'A');
        if (Usable(disk)) {
            m_nFullDisks.fetch_and(~bit);
        } else {
            m_nFullDisks.fetch_or(bit);
        }
    }
}

// The designed rule also wanted less than 512 GiB free; a disk with more
// free space than that would never be used and have its days deleted.
bool CLocalFileManager::Usable(const Disk& disk) const { return disk.usedPercent < disk.maxPercent; }

bool CLocalFileManager::GetLocalFile(std::string* path, const std::string& vehicle, int32_t channel) {
    if (path == nullptr) {
        return false;
    }
    // Refused before anything is chosen or deleted for it.
    if (LicenceFault(vehicle) != nullptr || !PathFits(vehicle, channel)) {
        return false;
    }
    std::lock_guard<std::mutex> lock(m_Lock);
    FirstUseLocked();
    RefreshDueLocked();
    if (m_Disks.empty()) {
        return false;
    }
    if (m_bWatch) {
        StartThread();
    }
    return ChooseLocked(path, vehicle, channel, true, 0);
}

bool CLocalFileManager::TryNextFile(std::string* path, const std::string& vehicle, int32_t channel, char full) {
    std::unique_lock<std::mutex> lock(m_Lock, std::try_to_lock);
    if (!lock.owns_lock() || m_Disks.empty() || path == nullptr) {
        return false;
    }
    return ChooseLocked(path, vehicle, channel, false, full);
}

bool CLocalFileManager::IsFull(char letter) const {
    const int bit = letter >= 'A' && letter <= 'Z' ? letter - 'A' : -1;
    return bit >= 0 && (m_nFullDisks.load() & (1u << bit)) != 0;
}

bool CLocalFileManager::ChooseLocked(std::string* path, const std::string& vehicle, int32_t channel, bool mayFree,
                                     char avoid) {
    size_t current = 0;
    for (size_t i = 1; i < m_Disks.size(); ++i) {
        if (m_Disks[i].stamp > m_Disks[current].stamp) {
            current = i;
        }
    }
    const uint32_t m = m_Disks[current].stamp;
    // Judged on fresh figures: sessions starting within one refresh period
    // would otherwise all be placed on a disk that has filled meanwhile.
    RefreshLocked(m_Disks[current]);
    if (Usable(m_Disks[current]) && m_Disks[current].letter != avoid) {
        return PlaceLocked(static_cast<int>(current), vehicle, channel, path);
    }
    const size_t n = m_Disks.size();
    for (size_t step = 1; step < n; ++step) {
        Disk& next = m_Disks[(current + step) % n];
        RefreshLocked(next);
        if (Usable(next) && next.letter != avoid) {
            if (!PlaceLocked(static_cast<int>((current + step) % n), vehicle, channel, path)) {
                return false;
            }
            WriteStampLocked(next, m + 1);
            return true;
        }
    }
    if (!mayFree) {
        return false;
    }
    const int freed = FreeSpaceLocked();
    if (freed < 0 || !PlaceLocked(freed, vehicle, channel, path)) {
        return false;
    }
    if (static_cast<size_t>(freed) != current) {
        WriteStampLocked(m_Disks[static_cast<size_t>(freed)], m + 1);
    }
    return true;
}

bool CLocalFileManager::PlaceLocked(int index, const std::string& vehicle, int32_t channel, std::string* path) {
    const Disk& disk = m_Disks[static_cast<size_t>(index)];
    const time_t now = m_Clock ? m_Clock() : time(nullptr);
    // Two recordings of one channel in one second (a quick restart, both
    // streams of a channel) would share a name: the later one is named by the
    // next free second, since the writer replaces nothing.
    for (int later = 0; later < kNameTries; ++later) {
        const time_t start = now + later;
        struct tm t{};
        localtime_r(&start, &t);
        char day[48];
        std::snprintf(day, sizeof day, "%04d-%02d-%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
        char name[160];
        std::snprintf(name, sizeof name, "%02d-%04d%02d%02d%02d%02d%02d-%02d%02d%02d.avi", channel, t.tm_year + 1900,
                      t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, t.tm_hour, t.tm_min, t.tm_sec);
        const std::string folder = DriveRoot(disk.letter) + "/" + vehicle + "/" + day + "/record";
        const std::string full = folder + "/" + name;
        const std::string resolved = platform::ResolvePath(full);
        struct stat st{};
        if (lstat(resolved.c_str(), &st) == 0 || lstat((resolved + ".tmp").c_str(), &st) == 0) {
            continue;
        }
        if (!platform::CreateDirectories(folder)) {
            platform::DebugPrintfA("the recording folder %s cannot be made.\n", folder.c_str());
            return false;
        }
        *path = full;
        return true;
    }
    return false;
}

void CLocalFileManager::WriteStampLocked(Disk& disk, uint32_t stamp) {
    disk.stamp = stamp;
    const std::string ini = DriveRoot(disk.letter) + "/" + kStampFile;
    if (!platform::WritePrivateProfileString(kStampSection, kStampKey, std::to_string(stamp).c_str(), ini.c_str())) {
        platform::DebugPrintfA("the use stamp of disk %c cannot be written.\n", disk.letter);
    }
}

int CLocalFileManager::FreeSpaceLocked(int only, bool* anyDeleted) {
    std::set<uint32_t> tried;  // a day that could not go (a file being written) is not tried again
    while (!IsStopping()) {
        // The oldest day over all disks, and per disk the vehicle folders that hold it.
        uint32_t oldest = UINT32_MAX;
        std::map<size_t, std::vector<std::string>> holders;
        for (size_t i = 0; i < m_Disks.size(); ++i) {
            if (only >= 0 && i != static_cast<size_t>(only)) {
                continue;
            }
            const std::string root = platform::ResolvePath(DriveRoot(m_Disks[i].letter));
            if (root.empty() || !IsPlainFolder(root)) {
                continue;  // a root that is a link may lead anywhere
            }
            for (const std::string& vehicle : EntriesOf(root)) {
                const std::string vehicleFolder = root + "/" + vehicle;
                if (!IsPlainFolder(vehicleFolder)) {
                    continue;  // files and links are not vehicles
                }
                const std::vector<std::string> days = EntriesOf(vehicleFolder);
                if (days.empty()) {
                    if (rmdir(vehicleFolder.c_str()) == 0) {
                        platform::DebugPrintfA("delete vehicle dir %s.\n", vehicleFolder.c_str());
                    }
                    continue;
                }
                for (const std::string& day : days) {
                    if (!IsDayFolderName(day) || !IsPlainFolder(vehicleFolder + "/" + day)) {
                        continue;
                    }
                    const uint32_t value = static_cast<uint32_t>(std::stoul(day.substr(0, 4) + day.substr(5, 2) +
                                                                            day.substr(8, 2)));
                    if (tried.count(value) != 0 || value > oldest) {
                        continue;
                    }
                    if (value < oldest) {
                        oldest = value;
                        holders.clear();
                    }
                    holders[i].push_back(vehicleFolder + "/" + day);
                }
            }
        }
        if (oldest == UINT32_MAX) {
            return -1;
        }
        tried.insert(oldest);
        for (auto& [index, dayFolders] : holders) {
            bool deleted = false;
            for (const std::string& dayFolder : dayFolders) {
                platform::DebugPrintfA("delete date dir %s.\n", dayFolder.c_str());
                const uint32_t start = platform::GetTickCount();
                int files = 0;
                deleted = DeleteDay(dayFolder, 0, &files) || deleted;
                platform::DebugPrintfA("date dir %s: %d files deleted in %u ms.\n", dayFolder.c_str(), files,
                                       platform::GetTickCount() - start);
                const std::string vehicleFolder = dayFolder.substr(0, dayFolder.find_last_of('/'));
                if (EntriesOf(vehicleFolder).empty() && rmdir(vehicleFolder.c_str()) == 0) {
                    platform::DebugPrintfA("delete vehicle dir %s.\n", vehicleFolder.c_str());
                }
            }
            if (deleted) {
                Disk& disk = m_Disks[index];
                RefreshLocked(disk);
                if (anyDeleted != nullptr) {
                    *anyDeleted = true;
                }
                if (Usable(disk)) {
                    return static_cast<int>(index);
                }
            }
        }
    }
    return -1;
}

// Removes a day folder and everything in it but the files being written.
// Links are removed, never followed. True when anything was removed.
bool CLocalFileManager::DeleteDay(const std::string& folder, int depth, int* files) {
    bool removed = false;
    if (depth > kMaxDeleteDepth) {
        return false;
    }
    for (const std::string& name : EntriesOf(folder)) {
        if (IsStopping()) {
            return removed;
        }
        const std::string path = folder + "/" + name;
        struct stat st{};
        if (lstat(path.c_str(), &st) != 0) {
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            removed = DeleteDay(path, depth + 1, files) || removed;
        } else if (!IsOpen(path) && unlink(path.c_str()) == 0) {
            removed = true;
            ++*files;
        }
    }
    if (rmdir(folder.c_str()) == 0) {
        removed = true;
    }
    return removed;
}

void CLocalFileManager::FileOpened(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_OpenLock);
    m_OpenFiles.insert(path);
}

void CLocalFileManager::FileClosed(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_OpenLock);
    auto it = m_OpenFiles.find(path);
    if (it != m_OpenFiles.end()) {
        m_OpenFiles.erase(it);
    }
}

bool CLocalFileManager::IsOpen(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_OpenLock);
    // The writer works on "<name>.tmp" until the file is finished.
    const std::string base = path.size() > 4 && path.compare(path.size() - 4, 4, ".tmp") == 0
                                 ? path.substr(0, path.size() - 4)
                                 : path;
    return m_OpenFiles.count(base) != 0;
}

std::vector<CLocalFileManager::DiskState> CLocalFileManager::Disks() {
    std::lock_guard<std::mutex> lock(m_Lock);
    FirstUseLocked();
    RefreshDueLocked();
    std::vector<DiskState> out;
    for (const Disk& d : m_Disks) {
        out.push_back({d.letter, d.maxPercent, d.usedPercent, d.freeMiB, d.stamp});
    }
    return out;
}
