// A stand-in for the SDK entry points: records every call the control makes,
// answers as a test sets it up, and fires events through the callback the
// control registered, as the SDK's threads do.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "qlixctl/SdkvTable.h"

class FakeSdk {
public:
    struct Command {
        int32_t cmd = 0;
        int32_t transNo = 0;
        bool hasText = false;
        std::string text;
        int32_t textLen = 0;
        int32_t groupId = 0;
        int32_t serverId = 0;
        int32_t source = 0;
        int32_t replyKind = 0;
    };
    struct Login {
        std::string ip;
        uint16_t port = 0;
        std::string clientKey;
        int32_t groupId = 0;
        bool reservedZero = false;
    };
    struct WindowMessage {
        int32_t groupId = 0;
        bool hasText = false;
        std::string text;
    };

    // Becomes the fake the table's functions reach until it is destroyed.
    FakeSdk();
    ~FakeSdk();
    FakeSdk(const FakeSdk&) = delete;
    FakeSdk& operator=(const FakeSdk&) = delete;

    static FakeSdk* Current();
    // Functions that forward to Current().
    static CSdkvTable Table();

    // ---- answers
    std::atomic<int32_t> loginResult{0};
    std::atomic<int32_t> netmsgResult{0};
    std::atomic<bool> getInfosFails{false};
    std::vector<int16_t> layouts{1, 2000, 2001, 4, 8, 9, 16};
    std::string baseInfo = "{\"DPIC\":0,\"ALSAVE\":0}";
    // Called at the end of every sdkv_netmsg with the recorded command.
    std::function<void(const Command&)> onNetmsg;

    // ---- what the control did, in order ("Init", "CreateUi", "DeleteUi 5", ...)
    std::vector<std::string> Calls() const;
    std::vector<Command> Commands() const;
    std::vector<Login> Logins() const;
    std::vector<WindowMessage> WindowMessages() const;
    std::vector<std::pair<int32_t, std::string>> SetInfosCalls() const;
    std::vector<void*> CreateUiParents() const;
    int Count(const std::string& call) const;  // calls that start with that text
    void Note(const std::string& entry);       // a test's own mark in the call list

    // ---- events
    // Calls the callback registered for the group on the calling thread, as the
    // SDK does; kNoCallback when none is registered.
    static constexpr int32_t kNoCallback = 0x7FFF0001;
    int32_t Fire(int32_t groupId, uint32_t dataType, const videosdk_event_info& event);
    bool HasCallback(int32_t groupId) const;
    // The last callback registered for any group, kept after it is removed.
    std::pair<void*, SDKV_EVENT_CALLBACK> LastRegistration() const;

    // ---- entry points
    int32_t Init();
    int32_t UnInit();
    int32_t CreateUi(void* parent);
    int32_t DeleteUi(int32_t groupId);
    int32_t DoLogin(videosdk_userinfo* user);
    int32_t Logout(int32_t groupId, int32_t serverId);
    int32_t Netmsg(const videosdk_cmd_info* cmd);
    int32_t WindowMsg(int32_t groupId, const char* text, int32_t length);
    int32_t GetInfos(int32_t type, void* buffer);
    int32_t SetInfos(int32_t type, const char* text, int32_t groupId);
    int32_t RegistIntCallback(void* user, SDKV_EVENT_CALLBACK callback, int32_t groupId);
    int32_t RegistMessage(void* window, uint32_t message, uint32_t wParam, int32_t groupId);

private:
    struct Target {
        void* user = nullptr;
        SDKV_EVENT_CALLBACK callback = nullptr;
    };

    mutable std::mutex lock_;
    std::vector<std::string> calls_;
    std::vector<Command> commands_;
    std::vector<Login> logins_;
    std::vector<WindowMessage> windowMessages_;
    std::vector<std::pair<int32_t, std::string>> setInfos_;
    std::vector<void*> parents_;
    std::map<int32_t, Target> callbacks_;
    Target last_;
    int32_t nextGroup_ = 5;
    int32_t nextServer_ = 1;
};
