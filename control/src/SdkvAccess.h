// The table of SDK entry points in use, and the one of the linked libqlix3.
#pragma once

#include "qlixctl/SdkvTable.h"

// The table in use; valid until the next SetSdkv.
const CSdkvTable& Sdkv();
// Replaces the table (null: the linked one); false for an incomplete table.
bool SetSdkv(const CSdkvTable* table);
// The exports of libqlix3.so (SdkvLinked.cpp, part of libqlixctl.so only).
const CSdkvTable& LinkedSdkvTable();
