// Measuring a path against its floor request by request: every iteration sends one request
// each way, in random order, each timed on its own, so both sides meet the same moments of the
// machine. Shared by the benchmarks that compare a link with a bare transfer.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace paired {

// One side of the pair: its request (true when it was answered) and the latencies so far.
struct Side {
    std::string name;
    std::function<bool()> request;
    std::string failure;  // the benchmark's error when a request fails
    std::vector<double> us = {};
};

inline double mean(const std::vector<double>& us) {
    return std::accumulate(us.begin(), us.end(), 0.0) / static_cast<double>(us.size());
}

inline double p99(std::vector<double> us) {
    std::sort(us.begin(), us.end());
    return us[static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(us.size()))) - 1];
}

// Runs the benchmark's iterations, each request after its own random 0..maxPauseUs pause
// (0: none; the pause is not timed). The iteration's time is the pair's. Stops at the first
// failed request with that side's error.
inline void run(benchmark::State& state, int maxPauseUs, Side& a, Side& b) {
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> pauseUs(0, maxPauseUs);
    std::bernoulli_distribution aFirst(0.5);
    a.us.reserve(static_cast<std::size_t>(state.max_iterations));
    b.us.reserve(static_cast<std::size_t>(state.max_iterations));
    // Microseconds the side's request took, or a negative number when it failed.
    auto timed = [&](Side& side) {
        if (maxPauseUs > 0)
            std::this_thread::sleep_for(std::chrono::microseconds(pauseUs(random)));
        const auto start = std::chrono::steady_clock::now();
        const bool ok = side.request();
        const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
        return ok ? us : -1.0;
    };
    for (auto _ : state) {
        double ta = 0, tb = 0;
        if (aFirst(random)) {
            ta = timed(a);
            tb = timed(b);
        } else {
            tb = timed(b);
            ta = timed(a);
        }
        if (ta < 0 || tb < 0) {
            state.SkipWithError((ta < 0 ? a : b).failure.c_str());
            break;
        }
        state.SetIterationTime((ta + tb) * 1e-6);
        a.us.push_back(ta);
        b.us.push_back(tb);
    }
}

// Counters NAME_mean_us and NAME_p99_us of each side and the a / b ratios mean_ratio and
// p99_ratio, unless the run failed.
inline void report(benchmark::State& state, const Side& a, const Side& b) {
    if (a.us.empty() || state.error_occurred())
        return;
    state.counters[a.name + "_mean_us"] = mean(a.us);
    state.counters[a.name + "_p99_us"] = p99(a.us);
    state.counters[b.name + "_mean_us"] = mean(b.us);
    state.counters[b.name + "_p99_us"] = p99(b.us);
    state.counters["mean_ratio"] = mean(a.us) / mean(b.us);
    state.counters["p99_ratio"] = p99(a.us) / p99(b.us);
}

// Prints as usual and remembers each benchmark's counters (the median when repetitions are
// asked for), for a summary after the run.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    explicit SummaryReporter(OutputOptions options) : ConsoleReporter(options) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred)
                continue;
            const std::string name = run.run_name.function_name;
            if (run.run_type == Run::RT_Iteration && medians_.count(name) == 0)
                counters_[name] = run.counters;
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                medians_[name] = true;
                counters_[name] = run.counters;
            }
        }
    }

    // The benchmark's counter, when it ran.
    std::optional<double> counter(const std::string& name, const std::string& counter) const {
        auto it = counters_.find(name);
        if (it == counters_.end())
            return std::nullopt;
        auto c = it->second.find(counter);
        if (c == it->second.end())
            return std::nullopt;
        return c->second.value;
    }

private:
    std::map<std::string, benchmark::UserCounters> counters_;
    std::map<std::string, bool> medians_;
};

}  // namespace paired
