// Pads for the search, scripted per attempt, and an opener that hands them out.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "initialiser/PadSearch.h"

// How one attempt goes.
struct Attempt {
    enum Kind { Answers, Silent, Throws, Nothing } kind = Answers;
    std::string model = "SCRIBOT STU-540";
    int pathResult = 0;
    std::string devicePath = "dev_bus_001_012";
    std::string throwIn;  // a step that throws std::runtime_error("<step> failed")

    static Attempt answers() { return {}; }
    static Attempt silent() { return of(Silent); }
    static Attempt throws() { return of(Throws); }
    static Attempt nothing() { return of(Nothing); }
    static Attempt of(Kind kind) {
        Attempt a;
        a.kind = kind;
        return a;
    }
};

// What happened to the pads.
struct PadLog {
    std::vector<std::pair<std::string, int>> opens;  // path, port
    std::vector<std::string> calls;                  // steps of every pad, in order
    int alive = 0;                                   // pads not yet destroyed
};

class FakePad : public scribotinit::Pad {
public:
    FakePad(Attempt attempt, std::shared_ptr<PadLog> log) : attempt_(std::move(attempt)), log_(std::move(log)) {
        ++log_->alive;
    }
    ~FakePad() override { --log_->alive; }

    bool isValid() override {
        step("isValid");
        return attempt_.kind == Attempt::Answers;
    }
    void queryPadState() override { step("queryPadState"); }
    void getModelName(std::string& name) override {
        step("getModelName");
        name = attempt_.model;
    }
    void clearLcd() override { step("clearLcd"); }
    int getDevicePath(std::string& path) override {
        step("getDevicePath");
        path = attempt_.devicePath;
        return attempt_.pathResult;
    }

private:
    void step(const std::string& name) {
        log_->calls.push_back(name);
        if (attempt_.throwIn == name)
            throw std::runtime_error(name + " failed");
    }

    Attempt attempt_;
    std::shared_ptr<PadLog> log_;
};

// The n-th open follows the n-th attempt; opens beyond the script go like the last one.
class FakeOpener {
public:
    explicit FakeOpener(std::vector<Attempt> script) : script_(std::move(script)) {}

    scribotinit::PadOpener opener() {
        return [this](const char* path, int port) -> std::unique_ptr<scribotinit::Pad> {
            log->opens.emplace_back(path, port);
            const Attempt& a = script_[std::min(next_++, script_.size() - 1)];
            if (a.kind == Attempt::Throws)
                throw std::runtime_error("no link");
            if (a.kind == Attempt::Nothing)
                return nullptr;
            return std::make_unique<FakePad>(a, log);
        };
    }

    std::shared_ptr<PadLog> log = std::make_shared<PadLog>();

private:
    std::vector<Attempt> script_;
    std::size_t next_ = 0;
};
