// Internal to bench/: shared by the benchmarks.
// Timing of the in-process benchmarks: the best time per operation over a few rounds.
#pragma once

#include <algorithm>
#include <chrono>

namespace benchtime {

// Rounds of every timing; inputs made ahead for each operation number need this many rounds.
constexpr int kRounds = 7;

// Keeps the compiler from dropping a store it cannot see read.
template <class T>
void keep(T& value) {
    asm volatile("" : : "g"(&value) : "memory");
}

// Best time per operation over the rounds, in nanoseconds; op gets the operation's running number.
template <class Op>
double bestNs(int perRound, Op op) {
    double best = 1e300;
    for (int r = 0; r < kRounds; ++r) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < perRound; ++i) op(r * perRound + i);
        const std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
        best = std::min(best, spent.count() / perRound);
    }
    return best;
}

}  // namespace benchtime
