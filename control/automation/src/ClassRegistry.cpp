/*
 * Keeps class and type library registrations in two INI files under one folder, with sections
 * named like registry keys: TypeLib\{libid}\major.minor in typelib.ini, and CLSID\{clsid} plus
 * ProgID\name in classes.ini. Register creates the folder first and then writes each value in
 * turn. Unregister removes whole sections. Find reads a section back and treats one without a name
 * key as absent.
 */
#include "automation/ClassRegistry.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/IniFile.h"

namespace automation {

namespace fs = std::filesystem;

namespace {

// The parts are decimal and joined by a dot, so major 1 and minor 0 give "1.0".
std::string VersionKey(uint16_t major, uint16_t minor) {
    return std::to_string(major) + "." + std::to_string(minor);
}

std::string TypeLibSection(const CGuid& libid, uint16_t major, uint16_t minor) {
    return "TypeLib\\" + libid.ToString() + "\\" + VersionKey(major, minor);
}

std::string ClassSection(const CGuid& clsid) { return "CLSID\\" + clsid.ToString(); }

std::string ProgIdSection(const std::string& progId) { return "ProgID\\" + progId; }

bool FolderReady(const std::string& folder) {
    std::error_code ec;
    // The error is ignored here; the directory test that follows decides, so an existing folder
    // passes and a failed creation does not.
    fs::create_directories(folder, ec);
    return fs::is_directory(folder, ec);
}

bool Write(const std::string& file, const std::string& section, const char* key, const std::string& value) {
    return platform::WritePrivateProfileString(section.c_str(), key, value.c_str(), file.c_str());
}

// Removing from a file that is not there is done already; a path that is
// something other than a file cannot be written.
bool RemoveSection(const std::string& file, const std::string& section) {
    std::error_code ec;
    const fs::file_status st = fs::status(file, ec);
    if (!fs::exists(st)) return true;
    if (!fs::is_regular_file(st)) return false;
    // A section with neither a name key nor any entries counts as already removed.
    if (!platform::HasPrivateProfileKey(section, "name", file) &&
        platform::GetPrivateProfileSection(section, file).empty()) {
        return true;
    }
    // Passing null for both key and value targets the whole section rather than one key.
    return platform::WritePrivateProfileString(section.c_str(), nullptr, nullptr, file.c_str());
}

std::string Read(const std::string& file, const std::string& section, const char* key) {
    return platform::GetPrivateProfileString(section, key, "", file);
}

}  // namespace

CClassRegistry::CClassRegistry(std::string folder) : m_folder(std::move(folder)) {}

std::string CClassRegistry::DefaultFolder() {
    // A non-empty QLIX_REGISTRY wins, then XDG_DATA_HOME/qlix/registry; empty variables count as
    // unset.
    if (const char* env = std::getenv("QLIX_REGISTRY"); env && *env) return env;
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data) return std::string(data) + "/qlix/registry";
    const char* home = std::getenv("HOME");
    // Without a usable HOME the path falls back to /tmp/.local/share/qlix/registry.
    return std::string(home && *home ? home : "/tmp") + "/.local/share/qlix/registry";
}

std::string CClassRegistry::TypeLibFile() const { return m_folder + "/typelib.ini"; }
std::string CClassRegistry::ClassFile() const { return m_folder + "/classes.ini"; }

bool CClassRegistry::RegisterTypeLib(const CTypeLibRecord& r) {
    if (!FolderReady(m_folder)) return false;
    const std::string file = TypeLibFile();
    const std::string section = TypeLibSection(r.libid, r.major, r.minor);
    // The writes stop at the first failure, so values written before it stay in the file and the
    // result is false.
    return Write(file, section, "name", r.name) && Write(file, section, "lcid", std::to_string(r.lcid)) &&
           Write(file, section, "path", r.modulePath);
}

bool CClassRegistry::UnregisterTypeLib(const CGuid& libid, uint16_t major, uint16_t minor) {
    return RemoveSection(TypeLibFile(), TypeLibSection(libid, major, minor));
}

bool CClassRegistry::RegisterClass(const CClassRecord& r) {
    if (!FolderReady(m_folder)) return false;
    const std::string file = ClassFile();
    const std::string section = ClassSection(r.clsid);
    bool ok = Write(file, section, "name", r.registryName) && Write(file, section, "progid", r.progId) &&
              Write(file, section, "server", r.modulePath) && Write(file, section, "threading", r.threadingModel) &&
              Write(file, section, "miscstatus", std::to_string(r.miscStatus)) &&
              Write(file, section, "control", r.control ? "1" : "0") &&
              Write(file, section, "typelib", r.libid.ToString()) && Write(file, section, "version", r.version);
    // The ProgID entry maps the name back to the CLSID. It is written only after the whole class
    // section succeeded, and only when a ProgID is given.
    if (ok && !r.progId.empty()) {
        ok = Write(file, ProgIdSection(r.progId), "name", r.registryName) &&
             Write(file, ProgIdSection(r.progId), "clsid", r.clsid.ToString());
    }
    return ok;
}

bool CClassRegistry::UnregisterClass(const CGuid& clsid) {
    const std::string file = ClassFile();
    const std::string section = ClassSection(clsid);
    std::error_code ec;
    // The ProgID is read only from an existing regular file. Otherwise RemoveSection below decides
    // alone: true for a missing file and false for any other kind of path.
    if (fs::is_regular_file(file, ec)) {
        const std::string progId = Read(file, section, "progid");
        // The ProgID section is removed only when it still names this CLSID, so a ProgID that
        // another class has since claimed survives.
        if (!progId.empty() && Read(file, ProgIdSection(progId), "clsid") == clsid.ToString() &&
            !RemoveSection(file, ProgIdSection(progId))) {
            return false;
        }
    }
    return RemoveSection(file, section);
}

std::optional<CTypeLibRecord> CClassRegistry::FindTypeLib(const CGuid& libid, uint16_t major, uint16_t minor) const {
    const std::string file = TypeLibFile();
    const std::string section = TypeLibSection(libid, major, minor);
    // The name key alone decides whether the record exists; the other values may come back empty
    // or as 0.
    if (!platform::HasPrivateProfileKey(section, "name", file)) return std::nullopt;
    CTypeLibRecord r;
    r.libid = libid;
    r.major = major;
    r.minor = minor;
    r.name = Read(file, section, "name");
    r.lcid = platform::GetPrivateProfileInt(section.c_str(), "lcid", 0, file.c_str());
    r.modulePath = Read(file, section, "path");
    return r;
}

std::optional<CClassRecord> CClassRegistry::FindClass(const CGuid& clsid) const {
    const std::string file = ClassFile();
    const std::string section = ClassSection(clsid);
    if (!platform::HasPrivateProfileKey(section, "name", file)) return std::nullopt;
    CClassRecord r;
    r.clsid = clsid;
    r.registryName = Read(file, section, "name");
    r.progId = Read(file, section, "progid");
    r.modulePath = Read(file, section, "server");
    r.threadingModel = Read(file, section, "threading");
    r.miscStatus = platform::GetPrivateProfileInt(section.c_str(), "miscstatus", 0, file.c_str());
    r.control = Read(file, section, "control") == "1";
    // A typelib value that does not parse leaves the null GUID in the record.
    r.libid = CGuid::Parse(Read(file, section, "typelib")).value_or(CGuid{});
    r.version = Read(file, section, "version");
    return r;
}

std::optional<CGuid> CClassRegistry::ClassFromProgId(const std::string& progId) const {
    // ProgID entries live in the class file beside the CLSID sections.
    return CGuid::Parse(Read(ClassFile(), ProgIdSection(progId), "clsid"));
}

}  // namespace automation
