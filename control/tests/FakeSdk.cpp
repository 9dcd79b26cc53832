/*
 * Implements FakeSdk. Each newly constructed instance becomes the process-wide current one, and
 * the function table from Table() forwards every SDK entry point to whichever instance is current
 * at call time. Each entry point records what it was given under one mutex, in call order, and
 * answers from fields the test sets. RegistIntCallback keeps one callback per group, and Fire
 * calls it the way the SDK's threads do. Tests read the records through accessors that return
 * copies, so they can inspect them while other threads keep calling.
 */
#include "FakeSdk.h"

#include <cstring>

namespace {

// Only the most recently constructed FakeSdk is reachable; the pointer is atomic because the
// table's functions may run on threads other than the test's.
std::atomic<FakeSdk*> g_current{nullptr};

constexpr int32_t kNoSuchObject = static_cast<int32_t>(0x80060000u);
constexpr int32_t kAlreadyPresent = static_cast<int32_t>(0x80F00014u);
constexpr int32_t kNotRegistered = static_cast<int32_t>(0x80F0000Fu);
constexpr int32_t kUnsupportedType = static_cast<int32_t>(0x80F00002u);

}  // namespace

FakeSdk::FakeSdk() { g_current.store(this); }

FakeSdk::~FakeSdk() {
    FakeSdk* self = this;
    // Clears the pointer only if it still names this instance, so destroying an older instance
    // does not detach a newer one.
    g_current.compare_exchange_strong(self, nullptr);
}

FakeSdk* FakeSdk::Current() { return g_current.load(); }

CSdkvTable FakeSdk::Table() {
    CSdkvTable t;
    // The lambdas capture nothing and look up Current() on every call, so a table built earlier
    // still reaches whichever instance is current later.
    t.Init = [] { return Current()->Init(); };
    t.UnInit = [] { return Current()->UnInit(); };
    t.CreateUi = [](void* parent) { return Current()->CreateUi(parent); };
    t.DeleteUi = [](int32_t g) { return Current()->DeleteUi(g); };
    t.Login = [](videosdk_userinfo* u) { return Current()->DoLogin(u); };
    t.Logout = [](int32_t g, int32_t s) { return Current()->Logout(g, s); };
    t.Netmsg = [](const videosdk_cmd_info* c) { return Current()->Netmsg(c); };
    t.WindowMsg = [](int32_t g, const char* text, int32_t n) { return Current()->WindowMsg(g, text, n); };
    t.GetInfos = [](int32_t type, void* buffer) { return Current()->GetInfos(type, buffer); };
    t.SetInfos = [](int32_t type, const char* text, int32_t g) { return Current()->SetInfos(type, text, g); };
    t.RegistIntCallback = [](void* user, SDKV_EVENT_CALLBACK cb, int32_t g) {
        return Current()->RegistIntCallback(user, cb, g);
    };
    t.RegistMessage = [](void* w, uint32_t m, uint32_t wp, int32_t g) { return Current()->RegistMessage(w, m, wp, g); };
    return t;
}

std::vector<std::string> FakeSdk::Calls() const {
    std::lock_guard<std::mutex> guard(lock_);
    return calls_;
}
std::vector<FakeSdk::Command> FakeSdk::Commands() const {
    std::lock_guard<std::mutex> guard(lock_);
    return commands_;
}
std::vector<FakeSdk::Login> FakeSdk::Logins() const {
    std::lock_guard<std::mutex> guard(lock_);
    return logins_;
}
std::vector<FakeSdk::WindowMessage> FakeSdk::WindowMessages() const {
    std::lock_guard<std::mutex> guard(lock_);
    return windowMessages_;
}
std::vector<std::pair<int32_t, std::string>> FakeSdk::SetInfosCalls() const {
    std::lock_guard<std::mutex> guard(lock_);
    return setInfos_;
}
std::vector<void*> FakeSdk::CreateUiParents() const {
    std::lock_guard<std::mutex> guard(lock_);
    return parents_;
}

int FakeSdk::Count(const std::string& call) const {
    std::lock_guard<std::mutex> guard(lock_);
    int n = 0;
    // rfind(call, 0) == 0 is a prefix test: Count("DeleteUi") counts both "DeleteUi 5" and
    // "DeleteUi 6".
    for (const std::string& c : calls_) n += c.rfind(call, 0) == 0 ? 1 : 0;
    return n;
}

void FakeSdk::Note(const std::string& entry) {
    std::lock_guard<std::mutex> guard(lock_);
    calls_.push_back(entry);
}

bool FakeSdk::HasCallback(int32_t groupId) const {
    std::lock_guard<std::mutex> guard(lock_);
    return callbacks_.count(groupId) != 0;
}

std::pair<void*, SDKV_EVENT_CALLBACK> FakeSdk::LastRegistration() const {
    std::lock_guard<std::mutex> guard(lock_);
    return {last_.user, last_.callback};
}

int32_t FakeSdk::Fire(int32_t groupId, uint32_t dataType, const videosdk_event_info& event) {
    Target target;
    {
        std::lock_guard<std::mutex> guard(lock_);
        const auto it = callbacks_.find(groupId);
        // The target is copied under the lock; a group with no callback gets kNoCallback without
        // anything being called.
        if (it == callbacks_.end()) return kNoCallback;
        target = it->second;
    }
    // As the SDK: the lock is not held while the host's callback runs.
    videosdk_delivery pair{dataType, &event};
    return target.callback(target.user, &pair);
}

int32_t FakeSdk::Init() {
    Note("Init");
    return 0;
}

int32_t FakeSdk::UnInit() {
    Note("UnInit");
    return 0;
}

int32_t FakeSdk::CreateUi(void* parent) {
    std::lock_guard<std::mutex> guard(lock_);
    // Group ids start at 5 and rise by one per CreateUi, so the first control gets group 5 and the
    // second gets 6.
    const int32_t id = nextGroup_++;
    calls_.push_back("CreateUi " + std::to_string(id));
    parents_.push_back(parent);
    return id;
}

int32_t FakeSdk::DeleteUi(int32_t groupId) {
    Note("DeleteUi " + std::to_string(groupId));
    return 0;
}

int32_t FakeSdk::DoLogin(videosdk_userinfo* user) {
    std::lock_guard<std::mutex> guard(lock_);
    Login l;
    // strnlen is bounded by the array size, so a field that fills its array without a terminator
    // is read only within the array.
    l.ip.assign(user->szServerIp, strnlen(user->szServerIp, sizeof user->szServerIp));
    l.port = user->nServerPort;
    l.clientKey.assign(user->szClientKey, strnlen(user->szClientKey, sizeof user->szClientKey));
    l.groupId = user->nGroupId;
    // reservedZero holds only when nServerId and every byte of both reserved arrays are zero on
    // entry, which lets tests check that the control cleared the structure.
    bool zero = user->nServerId == 0;
    for (uint8_t b : user->reserved1) zero = zero && b == 0;
    for (uint8_t b : user->reserved2) zero = zero && b == 0;
    l.reservedZero = zero;
    logins_.push_back(l);
    calls_.push_back("Login");
    const int32_t result = loginResult.load();
    // On success the next server id is written back (1, then 2, and so on); any nonzero
    // loginResult writes -1 and is returned unchanged.
    user->nServerId = result == 0 ? nextServer_++ : -1;
    return result;
}

int32_t FakeSdk::Logout(int32_t, int32_t) {
    Note("Logout");
    return 0;
}

int32_t FakeSdk::Netmsg(const videosdk_cmd_info* cmd) {
    Command c;
    c.cmd = cmd->nCmd;
    c.transNo = cmd->nTransNo;
    c.hasText = cmd->pText != nullptr;
    // hasText keeps a null pText apart from an empty string.
    if (cmd->pText) c.text = cmd->pText;
    c.textLen = cmd->nTextLen;
    c.groupId = cmd->nGroupId;
    c.serverId = cmd->nServerId;
    c.source = cmd->nSource;
    c.replyKind = cmd->nReplyKind;
    {
        std::lock_guard<std::mutex> guard(lock_);
        commands_.push_back(c);
        calls_.push_back("Netmsg");
    }
    // onNetmsg runs after the lock is released, so a hook that calls back into this object does
    // not lock lock_ twice.
    if (onNetmsg) onNetmsg(c);
    return netmsgResult.load();
}

int32_t FakeSdk::WindowMsg(int32_t groupId, const char* text, int32_t) {
    std::lock_guard<std::mutex> guard(lock_);
    windowMessages_.push_back(WindowMessage{groupId, text != nullptr, text ? text : ""});
    calls_.push_back("WindowMsg");
    return 0;
}

int32_t FakeSdk::GetInfos(int32_t type, void* buffer) {
    Note("GetInfos " + std::to_string(type));
    // The call is recorded before getInfosFails is checked, so failed requests still appear in
    // Calls().
    if (getInfosFails.load()) return kUnsupportedType;
    // Type 1 fills an int16 array with the count first and then each layout code; with the default
    // seven layouts the buffer receives eight values, so it must hold at least that many.
    if (type == 1) {
        int16_t* codes = static_cast<int16_t*>(buffer);
        codes[0] = int16_t(layouts.size());
        for (size_t i = 0; i < layouts.size(); ++i) codes[i + 1] = layouts[i];
        return 0;
    }
    if (type == 2) {
        // Type 2 copies baseInfo together with its terminating zero.
        std::memcpy(buffer, baseInfo.c_str(), baseInfo.size() + 1);
        return 0;
    }
    return kUnsupportedType;
}

int32_t FakeSdk::SetInfos(int32_t type, const char* text, int32_t) {
    std::lock_guard<std::mutex> guard(lock_);
    setInfos_.emplace_back(type, text ? text : "");
    calls_.push_back("SetInfos");
    return 0;
}

int32_t FakeSdk::RegistIntCallback(void* user, SDKV_EVENT_CALLBACK callback, int32_t groupId) {
    std::lock_guard<std::mutex> guard(lock_);
    // Logged as "Regist <group>" or "Unregist <group>" before the checks, so refused attempts also
    // appear in Calls().
    calls_.push_back(std::string(callback ? "Regist " : "Unregist ") + std::to_string(groupId));
    const bool present = callbacks_.count(groupId) != 0;
    if (callback) {
        // A second registration for the same group is refused and the first one stays; removing a
        // group that has no registration is refused as well.
        if (present) return kAlreadyPresent;
        callbacks_[groupId] = Target{user, callback};
        // last_ is set only on registration and never cleared on removal, so LastRegistration
        // still returns a callback after it is unregistered.
        last_ = Target{user, callback};
        return 0;
    }
    if (!present) return kNotRegistered;
    callbacks_.erase(groupId);
    return 0;
}

int32_t FakeSdk::RegistMessage(void*, uint32_t, uint32_t, int32_t) {
    Note("RegistMessage");
    // Recorded, but always answered with kNoSuchObject.
    return kNoSuchObject;
}
