/*
 * Holds a type library: its identity and version, the interface descriptions it refers to, and its
 * coclass descriptions. It finds entries by IID, CLSID or ProgID with linear searches that return
 * the first match. Describe renders the whole library as indented IDL-like text.
 */
#include "automation/TypeLib.h"

#include <cstdio>
#include <sstream>

namespace automation {

CTypeLib::CTypeLib(std::string name, const CGuid& libid, uint16_t major, uint16_t minor, uint32_t lcid)
    : m_name(std::move(name)), m_libid(libid), m_major(major), m_minor(minor), m_lcid(lcid) {}

// Stores the pointer only, so each CTypeInfo must outlive the library. Adding one twice lists it
// twice in Describe.
void CTypeLib::AddInterface(const CTypeInfo* info) { m_interfaces.push_back(info); }

void CTypeLib::AddCoClass(CCoClassDesc coclass) { m_coclasses.push_back(std::move(coclass)); }

std::string CTypeLib::VersionText() const { return std::to_string(m_major) + "." + std::to_string(m_minor); }

const CTypeInfo* CTypeLib::FindInterface(const CGuid& iid) const {
    for (const CTypeInfo* info : m_interfaces) {
        if (info->Iid() == iid) return info;
    }
    return nullptr;
}

const CCoClassDesc* CTypeLib::FindCoClass(const CGuid& clsid) const {
    for (const CCoClassDesc& c : m_coclasses) {
        if (c.clsid == clsid) return &c;
    }
    return nullptr;
}

// The comparison is exact and case-sensitive, unlike CTypeInfo's name lookup.
const CCoClassDesc* CTypeLib::FindProgId(const std::string& progId) const {
    for (const CCoClassDesc& c : m_coclasses) {
        if (c.progId == progId) return &c;
    }
    return nullptr;
}

std::string CTypeLib::Describe() const {
    std::ostringstream out;
    char misc[16];
    out << "[uuid(" << m_libid.ToString() << "), version(" << VersionText() << "), lcid(" << m_lcid << ")]\n";
    out << "library " << m_name << "\n{\n";
    for (const CTypeInfo* info : m_interfaces) {
        out << "  [uuid(" << info->Iid().ToString() << ")]\n  dispinterface " << info->Name() << "\n  {\n";
        // Each member line of the interface is re-emitted with four more spaces, nesting it under
        // its dispinterface.
        std::istringstream lines(info->Describe());
        for (std::string line; std::getline(lines, line);) out << "    " << line << "\n";
        out << "  };\n";
    }
    for (const CCoClassDesc& c : m_coclasses) {
        // A 32-bit value in hex takes at most 10 characters plus NUL, which fits misc[16].
        std::snprintf(misc, sizeof misc, "0x%X", c.miscStatus);
        out << "  [uuid(" << c.clsid.ToString() << "), progid(\"" << c.progId << "\"), helpstring(\""
            << c.registryName << "\"), threading(" << c.threadingModel << ")" << (c.control ? ", control" : "")
            << ", miscstatus(" << misc << ")]\n  coclass " << c.name << "\n  {\n";
        if (c.defaultInterface) out << "    [default] dispinterface " << c.defaultInterface->Name() << ";\n";
        if (c.sourceInterface) out << "    [default, source] dispinterface " << c.sourceInterface->Name() << ";\n";
        out << "  };\n";
    }
    out << "};\n";
    return out.str();
}

}  // namespace automation
