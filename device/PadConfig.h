// The pad code's one way to read its settings: a key is looked up in a memory
// configuration built from caller-supplied text first and in "Tablet.ini"
// (found along the configuration reader's search path) second, both within
// one section. Integer values are the reader's integer expressions.
//
// Each object owns its two reader handles; copies open their own. Not
// thread-safe: each owner uses its PadConfig on its own thread.
#pragma once

#include <list>
#include <string>

struct ConfigData;

class PadConfig {
public:
    // Nothing is opened: every lookup fails until the object is assigned,
    // copied or re-initialised.
    PadConfig();
    // Stores what is given (null: empty; the entry becomes the one list
    // element), then init.
    PadConfig(const char* memoryText, const char* section, const char* listEntry);
    PadConfig(const PadConfig& other);
    PadConfig& operator=(const PadConfig& other);
    ~PadConfig();

    // (Re)builds the memory configuration and opens "Tablet.ini" when it is not
    // open yet. A section that a configuration lacks drops that configuration.
    void init();

    // Selects the section in both open configurations; a configuration that
    // lacks it stays open on its global section.
    void setSection(const std::string& name);

    // 0 and the value in out, or -1 with out unchanged.
    int getValue(const std::string& key, std::string& out) const;
    int getValue(const std::string& key, int& out) const;

    // Appends "key = value" to the memory text and rebuilds the memory
    // configuration; the reader's result (0 on success).
    int setValue(const std::string& key, const std::string& value);
    int setValue(const std::string& key, int value);

    void setList(const std::string& text);
    void setList(const std::list<std::string>& list);

    const std::string& getMemoryText() const { return m_memoryText; }
    const std::string& getSection() const { return m_section; }
    const std::list<std::string>& getList() const { return m_list; }

    bool hasMemoryConfig() const { return m_pCfgMem != nullptr; }
    bool hasFileConfig() const { return m_pCfgFile != nullptr; }

    // Text, list (element by element) and section name are equal.
    bool operator==(const PadConfig& other) const;
    bool operator!=(const PadConfig& other) const { return !(*this == other); }

    // The file looked for along the reader's search path.
    static constexpr const char* FileName = "Tablet.ini";

private:
    void freeHandles();
    // Loads the memory text and selects the section; logs with `operation`.
    int loadMemory(const char* operation);

    std::string m_memoryText;
    std::string m_section;
    std::list<std::string> m_list;
    ConfigData* m_pCfgFile = nullptr;
    ConfigData* m_pCfgMem = nullptr;
};
