// Pins what the configuration reader's search path sees: the working
// directory becomes a fresh temporary folder, PATH names one other fresh
// folder, and the profile variables it also searches are unset. Everything is
// restored and removed again when the object goes.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

class ConfigSandbox {
public:
    ConfigSandbox() {
        char pattern[] = "/tmp/qx-device-cfg-XXXXXX";
        const char* root = mkdtemp(pattern);
        if (!root)
            throw std::runtime_error("mkdtemp failed");
        m_root = root;
        m_work = m_root / "work";
        m_path = m_root / "path";
        std::filesystem::create_directories(m_work);
        std::filesystem::create_directories(m_path);
        m_oldCwd = std::filesystem::current_path();
        for (const char* name : {"PATH", "USERPROFILE", "HOMEPATH", "ALLUSERSPROFILE", "APPDATA"}) {
            const char* value = getenv(name);
            m_saved[name] = value ? std::optional<std::string>(value) : std::nullopt;
            unsetenv(name);
        }
        setenv("PATH", m_path.c_str(), 1);
        std::filesystem::current_path(m_work);
    }

    ~ConfigSandbox() {
        std::error_code ec;
        std::filesystem::current_path(m_oldCwd, ec);
        for (const auto& [name, value] : m_saved) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        std::filesystem::remove_all(m_root, ec);
    }

    ConfigSandbox(const ConfigSandbox&) = delete;
    ConfigSandbox& operator=(const ConfigSandbox&) = delete;

    // A file in the working directory or in the PATH folder.
    void writeInWorkDir(const std::string& name, const std::string& text) { write(m_work / name, text); }
    void writeOnPath(const std::string& name, const std::string& text) { write(m_path / name, text); }

    const std::filesystem::path& workDir() const { return m_work; }

private:
    static void write(const std::filesystem::path& file, const std::string& text) {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out)
            throw std::runtime_error("cannot write " + file.string());
    }

    std::filesystem::path m_root, m_work, m_path, m_oldCwd;
    std::map<std::string, std::optional<std::string>> m_saved;
};
