// The class registry: where a server records its type library, its classes and
// their ProgIDs when it is registered, and removes them when unregistered.
//
// A folder of two INI files, "typelib.ini" and "classes.ini", so that the two
// steps of registration can fail on their own. The folder is QLIX_REGISTRY
// when set, else $XDG_DATA_HOME/qlix/registry, else ~/.local/share/qlix/registry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "automation/Guid.h"

namespace automation {

struct CTypeLibRecord {
    CGuid libid;
    std::string name;        // "qlixctlLib"
    uint16_t major = 1;
    uint16_t minor = 0;
    uint32_t lcid = 0;
    std::string modulePath;  // the server that holds the library
};

struct CClassRecord {
    CGuid clsid;
    std::string registryName;  // "qlixctl Control"
    std::string progId;        // "QLIXCTL.qlixctlCtrl.1"
    std::string modulePath;    // the in-process server
    std::string threadingModel = "Apartment";
    uint32_t miscStatus = 0;
    bool control = false;
    CGuid libid;
    std::string version;       // of the type library, "1.0"
};

class CClassRegistry {
public:
    explicit CClassRegistry(std::string folder);
    // The folder the environment names (see above).
    static std::string DefaultFolder();

    const std::string& Folder() const { return m_folder; }

    // Each returns false when the registry cannot be written. Removing what is
    // not there succeeds.
    bool RegisterTypeLib(const CTypeLibRecord& record);
    bool UnregisterTypeLib(const CGuid& libid, uint16_t major, uint16_t minor);
    bool RegisterClass(const CClassRecord& record);
    bool UnregisterClass(const CGuid& clsid);

    std::optional<CTypeLibRecord> FindTypeLib(const CGuid& libid, uint16_t major, uint16_t minor) const;
    std::optional<CClassRecord> FindClass(const CGuid& clsid) const;
    std::optional<CGuid> ClassFromProgId(const std::string& progId) const;

private:
    std::string TypeLibFile() const;
    std::string ClassFile() const;

    std::string m_folder;
};

}  // namespace automation
