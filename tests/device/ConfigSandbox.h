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
#include <list>
#include <stdexcept>
#include <string>

#include "support/ScopedEnv.h"
#include "support/TestFiles.h"

class ConfigSandbox {
public:
    ConfigSandbox() {
        const std::filesystem::path root = m_root.path();
        m_work = root / "work";
        m_path = root / "path";
        std::filesystem::create_directories(m_work);
        std::filesystem::create_directories(m_path);
        m_oldCwd = std::filesystem::current_path();
        for (const char* name : {"PATH", "USERPROFILE", "HOMEPATH", "ALLUSERSPROFILE", "APPDATA"})
            m_saved.emplace_back(name, nullptr);
        setenv("PATH", m_path.c_str(), 1);
        std::filesystem::current_path(m_work);
    }

    ~ConfigSandbox() {
        std::error_code ec;
        std::filesystem::current_path(m_oldCwd, ec);
        m_saved.clear();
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

    // Declared first: removed last, once the working directory has left it.
    testsupport::TempDir m_root{"qx-device-cfg-"};
    std::filesystem::path m_work, m_path, m_oldCwd;
    // A list: the saved variables are neither copied nor moved.
    std::list<testsupport::ScopedEnv> m_saved;
};
