/*
 * Holds the library's single module object, which is built on the first call to TheApp and forced
 * at load time; it reads the "resource" section of ocxsetting.ini into the base configuration.
 * SetBaseInfo replaces the partition list from JSON and writes it back to the same file, and
 * LayoutList and BaseInfoText answer queries from the configuration. Per group, a transaction
 * table maps SDK numbers to host numbers: FixToSdk adds or looks up entries for outgoing commands,
 * and FixToHost translates incoming events and drops an entry on codes 4, 5 and 6. The
 * configuration and the tables are guarded by the recursive module lock, and the private partition
 * helpers run under their caller's lock.
 */
#include "Qlix3App.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "JsonText.h"
#include "Partitions.h"
#include "aeslib.h"
#include "SdkCodes.h"
#include "blockpool.h"
#include "debugscreen.h"
#include "platform/Clock.h"
#include "platform/DebugSink.h"
#include "platform/Drives.h"
#include "platform/IniFile.h"
#include "platform/Module.h"
#include "platform/TextCodec.h"

namespace {

constexpr const char* kSection = "resource";
constexpr int32_t kLayoutCodes[] = {1, 2000, 2001, 4, 8, 9, 16};

// Only these grid sizes are taken from the file; LoadOcxSetting turns any other videomax value
// into 16.
bool AcceptedVideoMax(uint32_t v) {
    switch (v) {
        case 16: case 24: case 25: case 36: case 48: case 49: case 64:
            return true;
        default:
            return false;
    }
}

std::string SettingFileBesideLibrary() {
    const std::string module = platform::ModulePathOf(reinterpret_cast<const void*>(&TheApp));
    return platform::DirectoryOf(module) + "/ocxsetting.ini";
}

}  // namespace

// A function-local static, so it is built once on first use, thread-safely by the language's
// rules, and destroyed at exit, when the destructor logs its exit line.
Cqlix3App& TheApp() {
    static Cqlix3App app;
    return app;
}

// Reads the settings as soon as the library is loaded, as the module object did.
__attribute__((constructor)) static void LoadModuleObject() { TheApp(); }

Cqlix3App::Cqlix3App() {
    m_BaseConfig.nVideoMax = 16;
    LoadOcxSetting(SettingFileBesideLibrary());
}

Cqlix3App::~Cqlix3App() { dbgsm_outmsgW(L"qlix5 media sdk exit.\n"); }

// Values are read one key at a time. Out-of-range values keep whatever the configuration already
// holds: downloadmins outside 1..600 keeps the current limit (900 seconds at start), and typefor
// or liveRecoder above 1 are ignored. Negative file values arrive as large unsigned numbers and
// fail these checks too.
void Cqlix3App::LoadOcxSetting(const std::string& path) {
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    m_SettingPath = platform::Utf8ToWide(path);
    const char* file = path.c_str();
    // The drive map is loaded before the partitions, because ApplyDefaultPartitions below reads
    // the same DriveMap instance.
    platform::DriveMap::instance().loadFromIni(path);

    OCX_BASECONFIG& c = m_BaseConfig;
    const uint32_t videoMax = platform::GetPrivateProfileInt(kSection, "videomax", 16, file);
    c.nVideoMax = AcceptedVideoMax(videoMax) ? static_cast<int32_t>(videoMax) : 16;

    // Example: downloadmins=15 gives a limit of 900 seconds, while 0 or 601 leaves the limit
    // unchanged.
    const uint32_t minutes = platform::GetPrivateProfileInt(kSection, "downloadmins", 0, file);
    if (minutes >= 1 && minutes <= 600) {
        m_nDownloadLimit = static_cast<int32_t>(minutes * 60);
    }

    const uint32_t typeFor = platform::GetPrivateProfileInt(kSection, "typefor", 0, file);
    if (typeFor <= 1) {
        c.nTypeFor = static_cast<int32_t>(typeFor);
    }
    const uint32_t liveRecorder = platform::GetPrivateProfileInt(kSection, "liveRecoder", 0, file);
    if (liveRecorder <= 1) {
        c.bLiveRecorder = static_cast<uint8_t>(liveRecorder);
    }

    // The list is rebuilt on every load. liverDisk is read only when liveRecoder is 1. When that
    // is off, or when the text yields no pair, the fixed drives other than the system drive are
    // used at 80 percent.
    partitions::Clear(c.szPartitions);
    if (c.bLiveRecorder == 1) {
        const std::string disks = platform::GetPrivateProfileString(kSection, "liverDisk", "", path);
        partitions::ParseLiverDisk(disks, c.szPartitions);
        ReportPartitions();
        // cLastLiveDisk changes only when the key exists. An empty value stores 0, and a lowercase
        // letter is stored in uppercase.
        if (platform::HasPrivateProfileKey(kSection, "lastlivedisk", path)) {
            const std::string last = platform::GetPrivateProfileString(kSection, "lastlivedisk", "", path);
            char letter = last.empty() ? 0 : last[0];
            if (letter >= 'a' && letter <= 'z') {
                letter = static_cast<char>(letter - 'a' + 'A');
            }
            c.cLastLiveDisk = static_cast<uint8_t>(letter);
        }
    }
    if (partitions::Count(c.szPartitions) == 0) {
        ApplyDefaultPartitions();
    }

    auto readInt = [&](const char* key, int def) {
        return platform::GetPrivateProfileInt(kSection, key, def, file);
    };
    // These keys have no range checks, and the narrowing casts keep only the low bits:
    // invoicescaler=300 becomes 44 as int8_t.
    c.nAudioEncFormat = static_cast<int32_t>(readInt("AudioEncFormat", 0));
    c.nAudioInFormat = static_cast<int32_t>(readInt("AudioInFormat", 0));
    c.bDatePtsByteOrder = static_cast<uint8_t>(readInt("dateptsbyteorder", 0));
    c.nIpTalkChannel = static_cast<int32_t>(readInt("IpTalkChannel", 0));
    c.nOutVoiceScaler = static_cast<int8_t>(readInt("outvoicescaler", 0));
    c.nInVoiceScaler = static_cast<int8_t>(readInt("invoicescaler", 1));

    const std::string key = platform::GetPrivateProfileString(kSection, "edkey", "", path);
    // Only a 32-character key is kept and passed to aes_Set. Any other length, including an absent
    // key, leaves both the stored key and the cipher key as they were.
    if (key.size() == 32) {
        m_EdKey = key;
        aes_Set(key.c_str());
    }

    c.nPreviewDelay = static_cast<int32_t>(readInt("previewdelay", 500));
    c.nVideoDrawFormat = static_cast<uint8_t>(readInt("video_draw_format", 1));
    c.bAudioOutP8 = static_cast<uint8_t>(readInt("audio_out_p8", 1));
    c.nShowR = static_cast<int32_t>(readInt("showr", 0));
    c.nRPos = static_cast<int32_t>(readInt("rpos", 1));
    c.nRPx = static_cast<int32_t>(readInt("rpx", 10));
    c.nRPy = static_cast<int32_t>(readInt("rpy", 10));
}

// Writes the pair count, then one line per pair, to the debug screen. It reads m_BaseConfig
// without locking, so the caller holds the module lock, as LoadOcxSetting does.
void Cqlix3App::ReportPartitions() const {
    const uint8_t* list = m_BaseConfig.szPartitions;
    const int n = partitions::Count(list);
    wchar_t line[128];
    std::swprintf(line, 128, L"允许保存到的分区信息如下(%d)：\n", n);
    dbgsm_outmsgW(line);
    for (int k = 0; k < n; ++k) {
        std::swprintf(line, 128, L"%d: 盘符 %c:，最大容量 %d%%.\n", k + 1,
                      static_cast<wchar_t>(list[2 * k]), static_cast<int>(list[2 * k + 1]));
        dbgsm_outmsgW(line);
    }
}

// Drives are taken in the order fixedDrives returns them. Append refuses the seventeenth, which
// ends the loop.
void Cqlix3App::ApplyDefaultPartitions() {
    const platform::DriveMap& drives = platform::DriveMap::instance();
    for (char letter : drives.fixedDrives()) {
        if (letter == drives.systemDrive()) {
            continue;
        }
        if (!partitions::Append(m_BaseConfig.szPartitions, letter, partitions::kDefaultPercent)) {
            break;
        }
    }
}

// Only type 2 is handled. DPPL entries are read in order, up to DPIC of them. Entries that are not
// objects, have no integer DPMP or string DPC, or have a percent outside 10..100 are skipped. The
// new list replaces the old one even when it ends up empty. Example: DPIC 2 with D/95 and E/5
// stores only D95 and writes "D95".
uint32_t Cqlix3App::SetBaseInfo(const char* text, int32_t type) {
    if (type != 2) {
        return sdkcode::kUnsupportedType;
    }
    Json::Value root;
    if (!jsontext::Parse(text, &root) || !root.isObject()) {
        return sdkcode::kNoSuchObject;
    }
    const Json::Value& count = root["DPIC"];
    const Json::Value& entries = root["DPPL"];
    // A count beyond the 32-bit range still ends at the last entry given.
    int32_t n = 0;
    // A missing or non-integral DPIC leaves n at 0, so the list is cleared and an empty liverDisk
    // is written. A positive count too large for int32 becomes INT32_MAX, and the loop ends at the
    // array's size.
    if (!jsontext::ToInt32(count, &n) && count.isIntegral() && count.asDouble() > 0) {
        n = INT32_MAX;
    }

    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    uint8_t* list = m_BaseConfig.szPartitions;
    // The list is replaced in memory before the file is written, so a failed write still leaves
    // the new list in use.
    partitions::Clear(list);
    std::string fileText;
    for (int j = 0; j < n; ++j) {
        // Entries beyond the array, and beyond the 16 the configuration holds, are ignored.
        if (!entries.isArray() || static_cast<Json::ArrayIndex>(j) >= entries.size()) {
            break;
        }
        const Json::Value& e = entries[static_cast<Json::ArrayIndex>(j)];
        if (!e.isObject()) {
            continue;
        }
        const Json::Value& pct = e["DPMP"];
        const Json::Value& drive = e["DPC"];
        int32_t percent = 0;
        if (!jsontext::ToInt32(pct, &percent) || !drive.isString()) {
            continue;
        }
        const std::string letter = drive.asString();
        // A NUL letter would end the stored list early.
        if (percent < 10 || percent > 100 || letter.empty() || letter[0] == '\0') {
            continue;
        }
        if (!partitions::Append(list, letter[0], percent)) {
            break;
        }
        // The file text collects only pairs that Append accepted, so the file matches memory in
        // the same form ToSettingText produces.
        fileText += letter[0];
        fileText += std::to_string(percent);
    }

    // The UTF-8 path is copied into a 4096-byte pool block. A path of 4096 bytes or more is not
    // written and reports kFileCreate, while the in-memory list stays replaced.
    constexpr int32_t kPathBuffer = 4096;
    char* pathBuffer = static_cast<char*>(
        BKP_CreateMem(kPathBuffer, "qlix3", "Cqlix3App::SetBaseInfo", __LINE__, 0));
    if (!pathBuffer) {
        return sdkcode::kNoMemory;
    }
    const std::string path = platform::WideToUtf8(m_SettingPath);
    uint32_t result = sdkcode::kOk;
    if (path.size() >= static_cast<size_t>(kPathBuffer)) {
        result = sdkcode::kFileCreate;
    } else {
        std::memcpy(pathBuffer, path.c_str(), path.size() + 1);
        if (!platform::WritePrivateProfileString(kSection, "liverDisk", fileText.c_str(), pathBuffer)) {
            result = sdkcode::kFileCreate;
        }
    }
    BKP_DeleteMem(pathBuffer, "qlix3", "Cqlix3App::SetBaseInfo", __LINE__);
    return result;
}

// out[0] receives the count and the codes start at out[1], so the caller's buffer needs room for
// up to 14 values. Example: nVideoMax 25 adds 24 and 25 to the seven fixed codes, giving out[0] =
// 9.
int Cqlix3App::LayoutList(int16_t* out) const {
    const int32_t max = BaseConfig().nVideoMax;
    int n = 0;
    for (int32_t code : kLayoutCodes) {
        out[++n] = static_cast<int16_t>(code);
    }
    const struct {
        int32_t code;
        bool shown;
    } larger[] = {{24, max > 16}, {25, max >= 25}, {36, max > 25},
                  {48, max > 36}, {49, max > 48}, {64, max >= 50}};
    for (const auto& l : larger) {
        if (l.shown) {
            out[++n] = static_cast<int16_t>(l.code);
        }
    }
    out[0] = static_cast<int16_t>(n);
    return n;
}

// Builds the JSON by hand: DPIC is the pair count, ALSAVE is the live-recorder flag, and DPPL
// appears only when there are pairs, as in {"DPIC":1,"ALSAVE":1,"DPPL":[{"DPC":"D","DPMP":95}]}.
std::string Cqlix3App::BaseInfoText() const {
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    const uint8_t* list = m_BaseConfig.szPartitions;
    const int n = partitions::Count(list);
    char item[64];
    std::snprintf(item, sizeof item, "{\"DPIC\":%d,\"ALSAVE\":%d", n, m_BaseConfig.bLiveRecorder);
    std::string text = item;
    if (n > 0) {
        text += ",\"DPPL\":[";
        for (int k = 0; k < n; ++k) {
            std::snprintf(item, sizeof item, "%s{\"DPC\":\"%c\",\"DPMP\":%d}", k ? "," : "",
                          static_cast<char>(list[2 * k]), static_cast<int>(list[2 * k + 1]));
            text += item;
        }
        text += "]";
    }
    text += "}";
    return text;
}

std::string Cqlix3App::SettingPathNarrow() const {
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    return platform::WideToUtf8(m_SettingPath);
}

// Returns a copy, so callers read a consistent snapshot without holding the lock.
OCX_BASECONFIG Cqlix3App::BaseConfig() const {
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    return m_BaseConfig;
}

// operator[] creates an empty table for an unknown group, so this call is also what makes a
// group's table exist. FixToSdk and FixToHost do nothing for a group that has no table.
void Cqlix3App::ResetTransTable(int32_t groupId) {
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    m_TransTable[groupId].clear();
}

void Cqlix3App::RemoveTransTable(int32_t groupId) {
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    m_TransTable.erase(groupId);
}

bool Cqlix3App::HasTransTable(int32_t groupId) const {
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    return m_TransTable.count(groupId) != 0;
}

// -1 distinguishes a group with no table from one whose table is empty.
int32_t Cqlix3App::TransTableSize(int32_t groupId) const {
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    auto it = m_TransTable.find(groupId);
    return it == m_TransTable.end() ? -1 : static_cast<int32_t>(it->second.size());
}

void Cqlix3App::SetTickSourceForTests(TickSource source) {
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    m_pTick = source;
}

namespace {

// Commands that act on a task that already runs.
bool ActsOnATask(int32_t code) {
    return code == 0xF003 || code == 0xF008 || code == 0x10000E || code == 0x100013;
}

// Only a 0xF007 command whose text parses with RETRY equal to 1 counts. The parse runs before
// FixToSdk takes the lock.
bool IsRetryRequest(const videosdk_cmd_info& cmd) {
    if (cmd.nCmd != 0xF007) {
        return false;
    }
    Json::Value root;
    int32_t retry = 0;
    return jsontext::Parse(cmd.pText, &root) && jsontext::MemberInt32(root, "RETRY", &retry) && retry == 1;
}

}  // namespace

void Cqlix3App::FixToSdk(videosdk_cmd_info* cmd) {
    // A new request numbered 0 by the host is numbered too: as an SDK number
    // 0 would name every such request at once.
    if (cmd == nullptr) {
        return;
    }
    // A repeated request gets the number of the request it repeats.
    const bool retry = IsRetryRequest(*cmd);
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    auto table = m_TransTable.find(cmd->nGroupId);
    if (table == m_TransTable.end()) {
        return;
    }
    std::map<int32_t, int32_t>& map = table->second;
    const int32_t host = cmd->nTransNo;
    // Retries and commands that act on a running task only look up a number and never add one. A
    // host number of 0 or below is left as it is.
    if (retry || ActsOnATask(cmd->nCmd)) {
        if (host <= 0) {
            return;
        }
        // The latest request the host gave this number.
        for (auto it = map.rbegin(); it != map.rend(); ++it) {
            // Reverse order visits the highest SDK number first. If nothing maps to the host
            // number, the command keeps the host's number.
            if (it->second == host) {
                cmd->nTransNo = it->first;
                platform::DebugPrintfA("stop command, trans no %d fixed to %d.\n", host, it->first);
                return;
            }
        }
        return;
    }
    // A new number starts at the tick modulo 100000. Example: a tick of 1234500000 gives 0, which
    // becomes 1; if 1 and 2 are taken, the command gets 3.
    const uint32_t tick = m_pTick ? m_pTick() : platform::GetTickCount();
    int32_t n = static_cast<int32_t>(tick % 100000u);
    // 0 means "no number" to every later check, so no command is given it.
    if (n == 0) {
        n = 1;
    }
    // The probe walks upward, so n can pass 99999 when the numbers above the start are in use.
    while (map.count(n) != 0) {
        ++n;
    }
    map[n] = host;
    platform::DebugPrintfA("to sdk, trans no %d fixed to %d for cmd=0x%X.\n", host, n,
                           static_cast<unsigned>(cmd->nCmd));
    cmd->nTransNo = n;
}

void Cqlix3App::FixToHost(videosdk_cmd_info* event, int32_t groupId) {
    if (event == nullptr) {
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(m_Lock);
    auto table = m_TransTable.find(groupId);
    if (table == m_TransTable.end()) {
        return;
    }
    // An event whose number is not in the table reaches the host unchanged.
    auto it = table->second.find(event->nTransNo);
    if (it == table->second.end()) {
        return;
    }
    event->nTransNo = it->second;
    const int32_t code = event->nCmd;
    // Only codes 4, 5 and 6 erase the mapping; earlier events of the same request keep it for the
    // ones that follow.
    if (code == 4 || code == 5 || code == 6) {
        table->second.erase(it);
    }
}
