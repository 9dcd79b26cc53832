// A type library: its name, identifier, version and locale, the dispatch
// interfaces it describes and the classes (coclasses) that implement them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "automation/Guid.h"
#include "automation/TypeInfo.h"

namespace automation {

struct CCoClassDesc {
    std::string name;               // "qlixctl"
    CGuid clsid;
    std::string progId;             // "QLIXCTL.qlixctlCtrl.1"
    std::string registryName;       // "qlixctl Control"
    const CTypeInfo* defaultInterface = nullptr;
    const CTypeInfo* sourceInterface = nullptr;  // events; null for none
    uint32_t miscStatus = 0;
    std::string threadingModel = "Apartment";
    bool control = false;
};

class CTypeLib {
public:
    CTypeLib(std::string name, const CGuid& libid, uint16_t major, uint16_t minor, uint32_t lcid);

    void AddInterface(const CTypeInfo* info);
    void AddCoClass(CCoClassDesc coclass);

    const std::string& Name() const { return m_name; }
    const CGuid& LibId() const { return m_libid; }
    uint16_t Major() const { return m_major; }
    uint16_t Minor() const { return m_minor; }
    uint32_t Lcid() const { return m_lcid; }
    std::string VersionText() const;  // "1.0"
    const std::vector<const CTypeInfo*>& Interfaces() const { return m_interfaces; }
    const std::vector<CCoClassDesc>& CoClasses() const { return m_coclasses; }

    const CTypeInfo* FindInterface(const CGuid& iid) const;
    const CCoClassDesc* FindCoClass(const CGuid& clsid) const;
    const CCoClassDesc* FindProgId(const std::string& progId) const;

    // The library in ODL form: identifiers, versions, every interface and class.
    std::string Describe() const;

private:
    std::string m_name;
    CGuid m_libid;
    uint16_t m_major;
    uint16_t m_minor;
    uint32_t m_lcid;
    std::vector<const CTypeInfo*> m_interfaces;
    std::vector<CCoClassDesc> m_coclasses;
};

}  // namespace automation
