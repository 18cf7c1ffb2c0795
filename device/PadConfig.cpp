/*
 * Reads pad settings from two cfg_ sources, a text kept in memory and the file FileName, each with
 * the stored section selected. init opens the handles and freeHandles releases them. The copy
 * constructor and copy assignment open fresh handles from the copied values rather than sharing
 * them. Lookups ask the memory handle first and fall back to the file only when that fails or is
 * not open. setValue grows the memory text by one line and reparses it, while the list is only
 * stored and compared.
 */
#include "device/PadConfig.h"

#include <cstdio>

#include "QXJCShared/QXConfig.h"
#include "QXJCShared/lprintf.h"

// Does not call init, so unlike the other constructors it opens no handle itself.
PadConfig::PadConfig() = default;

// A null text or section is stored as an empty string, and a null listEntry leaves the list empty.
PadConfig::PadConfig(const char* memoryText, const char* section, const char* listEntry)
    : m_memoryText(memoryText ? memoryText : ""), m_section(section ? section : "") {
    if (listEntry)
        m_list.push_back(listEntry);
    init();
}

// Each object opens its own handles, so each destructor frees only what it opened.
PadConfig::PadConfig(const PadConfig& other)
    : m_memoryText(other.m_memoryText), m_section(other.m_section), m_list(other.m_list) {
    init();
}

PadConfig& PadConfig::operator=(const PadConfig& other) {
    // Also for self-assignment: both configurations are opened afresh from
    // the object's own values.
    freeHandles();
    if (this != &other) {
        m_memoryText = other.m_memoryText;
        m_section = other.m_section;
        m_list = other.m_list;
    }
    init();
    return *this;
}

PadConfig::~PadConfig() {
    freeHandles();
}

void PadConfig::freeHandles() {
    cfg_free(&m_pCfgFile);
    cfg_free(&m_pCfgMem);
}

// On any failure the memory handle is freed and the reader's code is returned. Only a section
// failure is logged, and only when operation is given.
int PadConfig::loadMemory(const char* operation) {
    int rc = cfg_initmem(&m_pCfgMem, m_memoryText.c_str());
    if (rc != 0) {
        cfg_free(&m_pCfgMem);
        return rc;
    }
    if (!m_section.empty()) {
        rc = cfg_setsection(m_pCfgMem, m_section.c_str());
        if (rc != 0) {
            if (operation)
                lprintf3("%s(): cannot load MemoryCfg [%s]\n", operation, m_section.c_str());
            cfg_free(&m_pCfgMem);
        }
    }
    return rc;
}

// Rebuilds the memory handle on every call but opens the file only when no file handle is held.
// With empty text the memory source stays closed, so lookups use the file alone.
void PadConfig::init() {
    cfg_free(&m_pCfgMem);
    if (m_memoryText.empty()) {
        lprintf3("%s(): empty MemoryCfg\n", "init");
    } else if (cfg_initmem(&m_pCfgMem, m_memoryText.c_str()) != 0) {
        cfg_free(&m_pCfgMem);
        lprintf3("%s(): cannot create MemoryCfg (%s)\n", "init", m_memoryText.c_str());
    } else if (!m_section.empty() && cfg_setsection(m_pCfgMem, m_section.c_str()) != 0) {
        lprintf3("%s(): cannot load MemoryCfg section [%s]\n", "init", m_section.c_str());
        lprintf3("%s(): MemoryCfg: cannot find section [%s]\n", "init", m_section.c_str());
        cfg_free(&m_pCfgMem);
    }

    if (m_pCfgFile)
        return;
    // A file that is nowhere on the search path is the normal case: no log.
    if (cfg_init(&m_pCfgFile, FileName) != 0) {
        cfg_free(&m_pCfgFile);
        return;
    }
    if (!m_section.empty() && cfg_setsection(m_pCfgFile, m_section.c_str()) != 0) {
        lprintf3("%s(): cannot load Tablet.ini [%s]\n", "init", m_section.c_str());
        cfg_free(&m_pCfgFile);
    }
}

// The name is stored even when selection fails; failures are only logged, and both handles are
// kept.
void PadConfig::setSection(const std::string& name) {
    m_section = name;
    if (m_pCfgMem && cfg_setsection(m_pCfgMem, m_section.c_str()) != 0)
        lprintf3("%s(): cannot setsection MemoryCfg [%s]\n", "setSection", m_section.c_str());
    if (m_pCfgFile && cfg_setsection(m_pCfgFile, m_section.c_str()) != 0)
        lprintf3("%s(): cannot setsection Tablet.ini [%s]\n", "setSection", m_section.c_str());
}

namespace {

// One text lookup; 0 and the value in out, else the reader's code.
int lookupText(ConfigData* cfg, const char* key, std::string& out) {
    // A null or empty text from the reader still counts as found, with out set to empty.
    char* text = nullptr;
    int length = 0;
    int rc = cfg_getlongstr(cfg, key, &text, &length);
    if (rc != 0)
        return rc;
    if (text && length > 0)
        out.assign(text, static_cast<size_t>(length));
    else
        out.clear();
    cfg_freestr(text);
    return 0;
}

}  // namespace

// With the key in both sources the memory value wins and the file is not asked; on -1, out is left
// untouched.
int PadConfig::getValue(const std::string& key, std::string& out) const {
    const char* k = key.c_str();
    std::string value;
    bool found = false;
    if (m_pCfgMem) {
        int rc = lookupText(m_pCfgMem, k, value);
        if (rc != 0) {
            lprintf5("%s(%s): CfgMem returns rc %d\n", "getValue", k, rc);
        } else {
            lprintf5("%s(%s): CfgMem returns OK (%s)\n", "getValue", k, value.c_str());
            found = true;
        }
    } else {
        lprintf5("%s(%s): pCfgMem = 0\n", "getValue", k);
    }
    if (!found) {
        if (m_pCfgFile) {
            int rc = lookupText(m_pCfgFile, k, value);
            if (rc != 0) {
                lprintf5("%s(%s): CfgFile returns rc %d\n", "getValue", k, rc);
            } else {
                lprintf5("%s(%s): CfgFile returns OK (%s)\n", "getValue", k, value.c_str());
                found = true;
            }
        } else {
            lprintf5("%s(%s): pCfgFile = 0\n", "getValue", k);
        }
    }
    if (!found)
        return -1;
    out = std::move(value);
    return 0;
}

// Same order; the reader's unsigned value is cast to int, so under two's complement 4294967295
// comes back as -1.
int PadConfig::getValue(const std::string& key, int& out) const {
    const char* k = key.c_str();
    uint32_t value = 0;
    bool found = false;
    if (m_pCfgMem) {
        int rc = cfg_getint(m_pCfgMem, k, &value);
        if (rc != 0) {
            lprintf5("%s(%s): CfgMem returns rc %d\n", "getValue", k, rc);
        } else {
            lprintf5("%s(%s): CfgMem returns OK (%d)\n", "getValue", k, static_cast<int>(value));
            found = true;
        }
    } else {
        lprintf5("%s(%s): pCfgMem = 0\n", "getValue", k);
    }
    if (!found) {
        if (m_pCfgFile) {
            int rc = cfg_getint(m_pCfgFile, k, &value);
            if (rc != 0) {
                lprintf5("%s(%s): CfgFile returns rc %d\n", "getValue", k, rc);
            } else {
                lprintf5("%s(%s): CfgFile returns OK (%d)\n", "getValue", k, static_cast<int>(value));
                found = true;
            }
        } else {
            lprintf5("%s(%s): pCfgFile = 0\n", "getValue", k);
        }
    }
    if (!found)
        return -1;
    out = static_cast<int>(value);
    return 0;
}

// Appends a line rather than editing one. Text "a = 1" with key b and value 2 becomes the lines "a
// = 1" and "b = 2". If reparsing fails, the memory source stays closed until the next successful
// load.
int PadConfig::setValue(const std::string& key, const std::string& value) {
    cfg_free(&m_pCfgMem);
    if (!m_memoryText.empty() && m_memoryText.back() != '\n')
        m_memoryText += "\n";
    m_memoryText += key;
    m_memoryText += " = ";
    m_memoryText += value;
    m_memoryText += "\n";
    return loadMemory("setValue");
}

int PadConfig::setValue(const std::string& key, int value) {
    char buffer[256];
    // The formatted number carries its own newline, so 42 adds the line "key = 42" followed by an
    // empty line.
    std::snprintf(buffer, sizeof buffer, "%d\n", value);
    return setValue(key, std::string(buffer));
}

void PadConfig::setList(const std::string& text) {
    m_list.clear();
    m_list.push_back(text);
}

void PadConfig::setList(const std::list<std::string>& list) {
    m_list = list;
}

// Handles play no part: objects with equal text, list and section compare equal whether or not
// their sources opened.
bool PadConfig::operator==(const PadConfig& other) const {
    return m_memoryText == other.m_memoryText && m_list == other.m_list && m_section == other.m_section;
}
