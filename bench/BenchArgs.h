#pragma once
// The command lines of the plain benchmark programs: positional values, each
// checked as it is taken, "--help", and the usage beside anything refused;
// the announcement of what a run is made of; a verdict beside a figure.
//
//     double seconds = 10;
//     const int parsed = benchargs::parse(argc, argv, "usage: x_bench [seconds per case, default 10]",
//                                       {{"seconds", benchargs::number(seconds, 0.1, 86400)}});
//     if (parsed >= 0) return parsed;
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace benchargs {

// Takes the text of one argument; false when it is not a value of its kind.
using Taker = std::function<bool(const std::string&)>;

struct Positional {
    const char* name;
    Taker take;
};

// A decimal number in [low, high], the whole text.
inline bool toNumber(const std::string& text, double low, double high, double& value) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (errno != 0 || end == nullptr || *end != '\0' || !std::isfinite(v) || v < low || v > high)
        return false;
    value = v;
    return true;
}

inline Taker number(double& value, double low, double high) {
    return [&value, low, high](const std::string& text) { return toNumber(text, low, high, value); };
}

template <class Int> Taker whole(Int& value, double low, double high) {
    return [&value, low, high](const std::string& text) {
        double v = 0;
        if (!toNumber(text, low, high, v) || std::floor(v) != v) return false;
        value = static_cast<Int>(v);
        return true;
    };
}

// Numbers in [low, high] separated by ",", at least one.
inline Taker numberList(std::vector<double>& values, double low, double high) {
    return [&values, low, high](const std::string& text) {
        std::vector<double> taken;
        size_t start = 0;
        for (;;) {
            const size_t comma = text.find(',', start);
            double v = 0;
            if (!toNumber(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start),
                          low, high, v))
                return false;
            taken.push_back(v);
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
        values = taken;
        return true;
    };
}

// One of the given words.
inline Taker word(std::string& value, std::vector<std::string> words) {
    return [&value, words](const std::string& text) {
        for (const std::string& w : words)
            if (text == w) {
                value = text;
                return true;
            }
        return false;
    };
}

// Takes argv[1..] in the order of the positionals (each may be left out from
// the end). -1: go on. Otherwise the exit status: 0 after --help (the usage on
// standard output), 2 after a value that is refused or one too many (a line
// naming it and the usage on standard error).
inline int parse(int argc, char** argv, const char* usage, const std::vector<Positional>& positionals) {
    std::string program = argc > 0 ? argv[0] : "bench";
    program = program.substr(program.rfind('/') + 1);
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::printf("%s\n", usage);
            return 0;
        }
        if (arg.size() > 1 && arg[0] == '-' &&
            !(std::isdigit(static_cast<unsigned char>(arg[1])) || arg[1] == '.')) {
            std::fprintf(stderr, "%s: unknown option \"%s\"\n%s\n", program.c_str(), arg.c_str(), usage);
            return 2;
        }
        const size_t slot = static_cast<size_t>(i - 1);
        if (slot >= positionals.size()) {
            std::fprintf(stderr, "%s: unexpected argument \"%s\"\n%s\n", program.c_str(), arg.c_str(), usage);
            return 2;
        }
        if (!positionals[slot].take(arg)) {
            std::fprintf(stderr, "%s: \"%s\" is not a valid %s\n%s\n", program.c_str(), arg.c_str(),
                         positionals[slot].name, usage);
            return 2;
        }
    }
    return -1;
}

// A number as a reader writes it: 10, 2.5.
inline std::string text(double value) {
    char out[32];
    std::snprintf(out, sizeof out, "%g", value);
    return out;
}

// One line before the work starts: what the run is made of (its cases and
// the length of each timed one), not a total time, which a busy machine
// stretches.
inline void announce(const char* program, const std::string& madeOf) {
    std::printf("%s: runs %s\n", program, madeOf.c_str());
    std::fflush(stdout);
}

inline const char* verdict(bool met) {
    return met ? "meets the goal" : "MISSES the goal";
}

} // namespace benchargs
