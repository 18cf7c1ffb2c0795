// A Host that records what the program says and does, for tests that run its logic
// in-process. Thread-safe, so a daemon loop may run on another thread while the test
// waits for its messages.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "initialiser/Host.h"

// One recorded system-log call; equality lets gmock matchers such as ElementsAre compare whole
// lines.
struct SyslogLine {
    int priority;
    std::string text;
    bool operator==(const SyslogLine& o) const { return priority == o.priority && text == o.text; }
};

// Lets gtest print a SyslogLine as {priority, "text"} when an expectation on it fails.
inline std::ostream& operator<<(std::ostream& os, const SyslogLine& l) {
    return os << "{" << l.priority << ", \"" << l.text << "\"}";
}

// Every hook and getter takes mutex_. The hooks that record text or pauses go through append,
// which also wakes waitForErr; the counters, exists and changeGroup do not notify. sleepMs only
// records the pause, so retry tests run without waiting.
class FakeHost : public scribotinit::Host {
public:
    void openSystemLog() override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++openlogCalls_;
    }
    void vsystemLog(int priority, const char* format, va_list args) override {
        append([&] { syslog_.push_back({priority, format_(format, args)}); });
    }
    void vprintOut(const char* format, va_list args) override {
        append([&] { out_ += format_(format, args); });
    }
    void flushOut() override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++flushes_;
    }
    void vprintErr(const char* format, va_list args) override {
        append([&] { err_ += format_(format, args); });
    }
    void sleepMs(unsigned ms) override {
        append([&] { sleeps_.push_back(ms); });
    }
    // True only for paths given to addNode beforehand; every other path is reported missing.
    bool exists(const char* path) override {
        std::lock_guard<std::mutex> lock(mutex_);
        return existing_.count(path) != 0;
    }
    // Records the path and group, then returns chownError_, which stays 0 until failChown sets it.
    int changeGroup(const char* path, unsigned group) override {
        std::lock_guard<std::mutex> lock(mutex_);
        chowns_.emplace_back(path, group);
        return chownError_;
    }

    // --- Steering -------------------------------------------------------------------------
    void addNode(const std::string& path) {
        std::lock_guard<std::mutex> lock(mutex_);
        existing_.insert(path);
    }
    // Every later changeGroup returns this value until it is set again.
    void failChown(int error) {
        std::lock_guard<std::mutex> lock(mutex_);
        chownError_ = error;
    }

    // --- Watching -------------------------------------------------------------------------
    std::string out() const { return get(out_); }
    std::string err() const { return get(err_); }
    std::vector<SyslogLine> syslog() const { return get(syslog_); }
    std::vector<unsigned> sleeps() const { return get(sleeps_); }
    std::vector<std::pair<std::string, unsigned>> chowns() const { return get(chowns_); }
    int openlogCalls() const { return get(openlogCalls_); }
    int flushes() const { return get(flushes_); }

    // True once standard error holds `text` (`count` times), false after the time-out.
    bool waitForErr(const std::string& text, std::size_t count = 1,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate is rechecked on every notify and on spurious wake-ups; at the time-out,
        // wait_for returns the predicate's last result.
        return changed_.wait_for(lock, timeout, [&] { return occurrences(err_, text) >= count; });
    }

    // Each search starts one past the last match, so overlapping matches count: "aa" in "aaa"
    // gives 2.
    static std::size_t occurrences(const std::string& haystack, const std::string& needle) {
        std::size_t n = 0;
        for (std::size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1))
            ++n;
        return n;
    }

private:
    // A dry vsnprintf on a copy of args sizes the text first, because that pass consumes the list.
    // The second call then writes into the string with room for the terminator. A zero or negative
    // length gives an empty string.
    static std::string format_(const char* format, va_list args) {
        va_list copy;
        va_copy(copy, args);
        const int n = std::vsnprintf(nullptr, 0, format, copy);
        va_end(copy);
        std::string text(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
        if (n > 0)
            std::vsnprintf(text.data(), text.size() + 1, format, args);
        return text;
    }
    // Notifies only after the lock is released, so a woken waiter can take the mutex at once.
    void append(const std::function<void()>& change) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            change();
        }
        changed_.notify_all();
    }
    // Returns a copy made while the lock is held.
    template <typename T>
    T get(const T& value) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return value;
    }

    // Mutable so the const getters and waitForErr can lock and wait.
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::string out_;
    std::string err_;
    std::vector<SyslogLine> syslog_;
    std::vector<unsigned> sleeps_;
    std::vector<std::pair<std::string, unsigned>> chowns_;
    std::set<std::string> existing_;
    int chownError_ = 0;
    int openlogCalls_ = 0;
    int flushes_ = 0;
};
