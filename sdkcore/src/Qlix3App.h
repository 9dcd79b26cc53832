// The SDK core's module object: the base configuration read from the settings
// file when the library loads, the allowed partitions, the download time limit
// and the transaction table of every group.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "sdkrecords.h"

class Cqlix3App {
public:
    Cqlix3App();
    ~Cqlix3App();
    Cqlix3App(const Cqlix3App&) = delete;
    Cqlix3App& operator=(const Cqlix3App&) = delete;

    // Reads the settings file; a missing file leaves every default.
    void LoadOcxSetting(const std::string& path);
    // Stores the partitions of a type-2 text and writes them to the settings file.
    uint32_t SetBaseInfo(const char* text, int32_t type);

    // sdkv_GetInfos answers.
    int LayoutList(int16_t* out) const;
    std::string BaseInfoText() const;
    std::string SettingPathNarrow() const;

    OCX_BASECONFIG BaseConfig() const;
    int32_t DownloadLimitSeconds() const { return m_nDownloadLimit; }
    const std::string& EdKey() const { return m_EdKey; }

    // Transaction table: per group, SDK number -> host number.
    void ResetTransTable(int32_t groupId);
    void RemoveTransTable(int32_t groupId);
    bool HasTransTable(int32_t groupId) const;
    // Gives a command its SDK transaction number, or maps a command that acts on
    // an existing task to that task's number.
    void FixToSdk(videosdk_cmd_info* cmd);
    // Maps an event's SDK number back to the host's; the final answer of a
    // search (codes 4, 5, 6) frees its mapping.
    void FixToHost(videosdk_cmd_info* event, int32_t groupId);
    // Entries of a group's table (-1 when it has none).
    int32_t TransTableSize(int32_t groupId) const;

    // The clock behind new SDK numbers; tests fix it to see numbers collide.
    using TickSource = uint32_t (*)();
    void SetTickSourceForTests(TickSource source);

private:
    void ApplyDefaultPartitions();
    void ReportPartitions() const;

    mutable std::recursive_mutex m_Lock;  // the module lock
    OCX_BASECONFIG m_BaseConfig{};
    std::wstring m_SettingPath;
    int32_t m_nDownloadLimit = 900;
    std::string m_EdKey;
    std::map<int32_t, std::map<int32_t, int32_t>> m_TransTable;
    TickSource m_pTick = nullptr;
};

// The one module object of the library, made when the library loads.
Cqlix3App& TheApp();
