// Which implementation of the SDK entry points the controls call.
#include "SdkvAccess.h"

#include <mutex>

namespace {

std::mutex g_lock;
CSdkvTable g_table;
bool g_replaced = false;

}  // namespace

const CSdkvTable& Sdkv() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_replaced ? g_table : LinkedSdkvTable();
}

bool SetSdkv(const CSdkvTable* table) {
    if (table != nullptr && !table->Complete()) return false;
    std::lock_guard<std::mutex> guard(g_lock);
    if (table != nullptr) g_table = *table;
    g_replaced = table != nullptr;
    return true;
}
